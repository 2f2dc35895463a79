import QtQuick

// One button of the button row: a filled rectangle with a gold outline and a centred label. There
// is no platform bezel; a click anywhere on the rectangle runs the action.
Rectangle {
    id: button

    required property string title
    required property bool primary
    signal run

    implicitWidth: Math.max(Theme.buttonMinimumWidth, label.implicitWidth + 2 * Theme.buttonPadding)
    implicitHeight: Math.max(Theme.buttonMinimumHeight, label.implicitHeight)
    width: implicitWidth
    height: implicitHeight
    color: primary ? Theme.primaryRed : Theme.secondaryFill
    border.width: Theme.outlineWidth
    border.color: Theme.outline

    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.onPressAction: button.run()

    Text {
        id: label
        anchors.centerIn: parent
        text: button.title
        color: Theme.cream
        font.pixelSize: Theme.buttonSize
        font.weight: Font.DemiBold
    }

    MouseArea {
        anchors.fill: parent
        onClicked: button.run()
    }
}
