pragma Singleton

import QtQuick

// The window's colours, typefaces and lengths, each named once. Lengths are points; on Linux one
// point is one device-independent pixel, so they are given to Qt as pixels.
QtObject {
    readonly property color gold: Qt.rgba(0.93, 0.75, 0.48, 1.0)
    readonly property color cream: Qt.rgba(1.0, 0.94, 0.84, 1.0)
    readonly property color primaryRed: Qt.rgba(0.56, 0.16, 0.11, 1.0)
    readonly property color black: Qt.rgba(0, 0, 0, 1.0)
    readonly property color transparent: Qt.rgba(0, 0, 0, 0)

    readonly property color shadeLeft: Qt.rgba(0, 0, 0, 0.88)
    readonly property color shadeMiddle: Qt.rgba(0, 0, 0, 0.63)
    readonly property color shadeBottom: Qt.rgba(0, 0, 0, 0.92)
    readonly property real shadeFrom: 0.38 // of the height; the bottom shade is clear above it
    readonly property color frame: Qt.rgba(gold.r, gold.g, gold.b, 0.32)
    readonly property color detail: Qt.rgba(cream.r, cream.g, cream.b, 0.9)
    readonly property color footer: Qt.rgba(cream.r, cream.g, cream.b, 0.72)
    readonly property color track: Qt.rgba(1, 1, 1, 0.16)
    // The bar's lighter fill: what has arrived beyond what is in place.
    readonly property color received: Qt.rgba(gold.r, gold.g, gold.b, 0.45)
    readonly property color secondaryFill: Qt.rgba(0, 0, 0, 0.6)
    readonly property color outline: Qt.rgba(gold.r, gold.g, gold.b, 0.48)
    // Hovered or pressed: the outline brightens and a wash is laid over the fill, cream on hover;
    // while pressed the red darkens and the dark secondary fill takes on gold, which shows on it.
    // The language switch's label goes from gold to cream on hover and dims while pressed.
    readonly property color outlineActive: Qt.rgba(gold.r, gold.g, gold.b, 0.9)
    readonly property color hoverWash: Qt.rgba(cream.r, cream.g, cream.b, 0.14)
    readonly property color primaryPressed: Qt.rgba(0, 0, 0, 0.32)
    readonly property color secondaryPressed: Qt.rgba(gold.r, gold.g, gold.b, 0.3)
    readonly property color switchPressed: Qt.rgba(gold.r, gold.g, gold.b, 0.6)
    // At rest the language not in use is dimmer than the one in use.
    readonly property color switchIdle: Qt.rgba(gold.r, gold.g, gold.b, 0.55)
    // A selected stretch of a selectable text.
    readonly property color selection: Qt.rgba(gold.r, gold.g, gold.b, 0.4)
    // The tooltip's palette: the dark appearance.
    readonly property color tooltipBase: Qt.rgba(0.12, 0.11, 0.1, 0.96)

    readonly property string picture: "qrc:/velmora/TheaterNight.png"

    // The game's title face. Linux Libertine at its semibold cut comes from the system's
    // fonts-linuxlibertine; without it the system's serif stands in. qmllint 6.4 does not see
    // that the list of families is a JavaScript array.
    readonly property string titleFamily: Qt.fontFamilies().indexOf("Linux Libertine O") >= 0 // qmllint disable type
                                          ? "Linux Libertine O" : "serif"

    readonly property int width: 840
    readonly property int height: 488
    readonly property int frameInset: 12
    readonly property int frameWidth: 1
    readonly property int columnInsetX: 42
    readonly property int columnInsetY: 30

    readonly property int headerSize: 12
    readonly property real headerTracking: 3
    readonly property int titleSize: 54
    readonly property int glyphSize: 9
    readonly property int stateSize: 23
    readonly property int detailSize: 14
    readonly property int progressSize: 13
    readonly property int buttonSize: 15
    readonly property int footerSize: 12

    readonly property int titleMargin: 44
    readonly property int ornamentMargin: 10
    readonly property int stateMargin: 40
    readonly property int detailMargin: 6
    readonly property int barMargin: 10

    readonly property int ruleWidth: 55
    readonly property int ruleHeight: 1
    readonly property int detailWidth: 540
    readonly property int detailHeight: 42
    readonly property int detailLines: 2
    readonly property int barHeight: 4
    readonly property int buttonRowHeight: 46
    readonly property int buttonSpacing: 18
    readonly property int buttonPadding: 28
    readonly property int buttonMinimumWidth: 166
    readonly property int buttonMinimumHeight: 45
    readonly property int outlineWidth: 1
    // The smallest target a pointer can hit on purpose, and the language switch's padding that
    // gives its label one.
    readonly property int target: 24
    readonly property int switchPaddingX: 6
    readonly property int switchPaddingY: 5
    // Between the file name, the rate and the figures of the progress line.
    readonly property int progressGap: 16
    // The sweep of a bar without a figure: its share of the track, and the time to cross it.
    readonly property real sweepShare: 0.22
    readonly property int sweepPeriod: 1400
    // The focus ring: gold, outside the control's edge.
    readonly property int ringWidth: 2
    readonly property int ringGap: 3
}
