import QtQuick

// One button of the button row: a filled rectangle with a gold outline and a centred label, no
// platform bezel; a click anywhere on the rectangle runs the action. Hovered or pressed it
// takes a wash over its fill and a brighter outline (the theme names them).
Press {
    id: button

    required property string title
    required property bool primary
    // Where the pointer is in the row of buttons, or undefined when it is outside the window.
    required property var pointer
    // Whether the button looks hovered: whether the pointer is on it. The toolkit's own hover
    // changes only as the pointer moves, so a button that appears under a pointer standing still
    // would look at rest, or keep the look where the row first laid it out.
    readonly property bool lit: button.pointer !== undefined
                                && button.pointer.x >= button.x
                                && button.pointer.x < button.x + button.width
                                && button.pointer.y >= button.y
                                && button.pointer.y < button.y + button.height

    text: title
    leftPadding: Theme.buttonPadding
    rightPadding: Theme.buttonPadding
    topPadding: 0
    bottomPadding: 0
    implicitWidth: Math.max(Theme.buttonMinimumWidth,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(Theme.buttonMinimumHeight, implicitContentHeight)

    contentItem: Text {
        text: button.title
        color: Theme.cream
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        font.pixelSize: Theme.buttonSize
        font.weight: Font.DemiBold
    }

    background: Rectangle {
        color: button.primary ? Theme.primaryRed : Theme.secondaryFill
        border.width: Theme.outlineWidth
        border.color: button.down || button.lit ? Theme.outlineActive : Theme.outline

        // Laid over the fill, inside the outline.
        Rectangle {
            anchors.fill: parent
            anchors.margins: Theme.outlineWidth
            color: button.down ? (button.primary ? Theme.primaryPressed : Theme.secondaryPressed)
                               : button.lit ? Theme.hoverWash : Theme.transparent
        }

        Rectangle {
            anchors.fill: parent
            anchors.margins: -Theme.ringGap
            visible: button.activeFocus && button.ring
            color: Theme.transparent
            border.width: Theme.ringWidth
            border.color: Theme.gold
        }
    }
}
