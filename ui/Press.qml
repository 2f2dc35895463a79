import QtQml
import QtQuick
import QtQuick.Templates as T

// What every control of the window does when pressed, whatever it looks like: the toolkit's
// button (focus, Space, hover, assistive technology), Return and Enter as well as Space, and a
// guard against presses the player did not mean. Its looks are the user's.
T.Button {
    id: press

    // Whether the focus ring may show: it marks the keyboard's focus once the player types.
    required property bool ring
    // Runs the control's action; clicks, keys and assistive presses all come here.
    signal run
    // A key that moves the focus or presses reached the control: the player is using the
    // keyboard. Others (Alt, Shift, a letter) say nothing of where the focus is.
    signal typed

    // Whether the control has stood long enough to be pressed on purpose. A press within the
    // platform's double-click interval of its appearing is the second half of the gesture that
    // made it appear (Install & play turns into Cancel under the pointer), so it is ignored.
    readonly property bool settled: !settling.running

    // The keys that press a control; a held one repeats, and only its first press counts, so
    // holding Return cannot run on into the control that replaces this one.
    readonly property var keys: [Qt.Key_Space, Qt.Key_Return, Qt.Key_Enter]
    readonly property var arrows: [Qt.Key_Left, Qt.Key_Right, Qt.Key_Up, Qt.Key_Down]
    readonly property var navigation: [Qt.Key_Tab, Qt.Key_Backtab, Qt.Key_Left, Qt.Key_Right,
                                       Qt.Key_Up, Qt.Key_Down]

    function activate() {
        if (press.settled)
            press.run();
    }

    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    // Named whether or not an assistive technology is running yet, so the tree it finds is whole.
    Accessible.role: Accessible.Button
    Accessible.name: press.text
    Accessible.onPressAction: press.activate()
    onClicked: press.activate()
    // Space is the toolkit's; Return and Enter press at once.
    Keys.onPressed: (event) => {
        if (press.keys.indexOf(event.key) >= 0 || press.navigation.indexOf(event.key) >= 0)
            press.typed();
        if (event.isAutoRepeat && press.keys.indexOf(event.key) >= 0) {
            event.accepted = true;
        } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            event.accepted = true;
            press.activate();
        } else if (press.arrows.indexOf(event.key) >= 0) {
            // The arrows walk the controls as Tab and Shift+Tab do: right and down onwards.
            event.accepted = true;
            const onwards = event.key === Qt.Key_Right || event.key === Qt.Key_Down;
            const next = press.nextItemInFocusChain(onwards);
            if (next)
                next.forceActiveFocus(onwards ? Qt.TabFocusReason : Qt.BacktabFocusReason);
        }
    }
    Keys.onReleased: (event) => {
        if (event.isAutoRepeat && press.keys.indexOf(event.key) >= 0)
            event.accepted = true;
    }

    // Started as the control is made, and again when it is shown. qmllint 6.4 has no type for
    // Qt.styleHints, hence the one disabled check.
    Timer {
        id: settling
        interval: Qt.styleHints.mouseDoubleClickInterval // qmllint disable type
        running: true
    }
    onVisibleChanged: if (visible) settling.restart()
}
