pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmora

// The launcher window's content: a fixed 840 x 488 picture drawn from the Model's current values.
// It decides only the layout, the progress figures, the bar's fill and which buttons to show;
// everything else comes from the Model, and every click goes to it.
Item {
    id: view

    required property Model model

    // The Model's byte counts, exact as doubles below 2^53. qmllint 6.4 has no type for the
    // 64-bit integers they are in C++, so these reads are the only ones and say so.
    readonly property double total: view.model.total // qmllint disable type
    readonly property double reported: view.model.done // qmllint disable type
    readonly property double received: view.model.received // qmllint disable type
    readonly property double download: view.model.download // qmllint disable type
    readonly property double downloaded: view.model.downloaded // qmllint disable type
    readonly property double fetched: view.model.fetched // qmllint disable type

    // Whether the figures and the bar are the download's rather than the build's: while
    // installing, once the download's size is known. An update that fetches 30 MB of a 305 MB
    // build then counts from 0 to 30 MB, as players know it from other launchers.
    readonly property bool downloading: view.model.phase === "installing" && view.download >= 1

    // What the figures are of: the download's bytes, or the build's.
    readonly property double of: view.downloading ? view.download : view.total

    // What the figures show as done and the bar's lighter fill reaches: the bytes received of the
    // download, or the last report's bytes of the build and what has been received beyond them,
    // so both move with the bytes as they arrive, between reports; never past the total.
    readonly property double done: {
        const shown = view.downloading ? view.downloaded : view.reported + view.received;
        return view.of >= 1 ? Math.min(shown, view.of) : shown;
    }

    // What is in place: the bodies the run has taken of the download, or the last report of the
    // build. The bar's solid fill.
    readonly property double placed: view.downloading ? Math.min(view.fetched, view.download)
                                                      : view.reported

    // "D / T MB     P%" in the window's language: megabytes of 1,000,000 bytes and the
    // percentage, each truncated toward zero like an integer division.
    readonly property string figures: view.model.figures(view.done, view.of, view.model.uk)

    // The figures as wide as they can grow for this total: done at most the total, each digit
    // as wide as any other. The figures keep that width, so a name cut beside them stays still.
    readonly property string widestFigures: view.model.figures(view.of, view.of, view.model.uk)

    // The track's width × share, never past the track's ends.
    function along(share: real): real {
        return Math.max(0, Math.min(track.width, track.width * share));
    }

    // The bar's fill in points while an attempt reports a total: what is in place (solid) and
    // what has been received (lighter, under it). Once an attempt has ended the Model keeps done
    // but sets total to 0; the bar then shows what the data folder holds of a stopped download,
    // if anything, rather than the last report as if complete.
    readonly property real fill: view.of >= 1 ? view.along(view.placed / view.of)
                                              : track.width * view.model.unfinishedShare
    readonly property real receivedFill: view.of >= 1 ? view.along(view.done / view.of) : 0

    // Work that goes on without a figure to show: the channel's manifest, and the checks that
    // follow the last chunk (the installation's proof, the signature of its code). The bar then
    // sweeps, and no file name is left over from before.
    readonly property bool indeterminate: view.model.busy && !view.model.launching
                                          && (view.model.phase === "" || view.of < 1
                                              || view.reported >= view.total)

    // Where the pointer is in the window, while it is in it (undefined otherwise): the shell keeps
    // it up to date from the window's own events. The buttons' hover looks are drawn from it.
    property var pointer

    // The same in the row of buttons.
    readonly property var rowPointer: {
        void buttonRow.x;
        void buttonRow.y;
        return view.pointer === undefined ? undefined
                                          : buttonRow.mapFromItem(null, view.pointer.x,
                                                                  view.pointer.y);
    }

    // The buttons for the state, left to right: "cancel", "retry", "site", "play", "resume",
    // "install", "offline", "verify". A launcher too old for the build is sent to the publisher's
    // site, as retrying cannot help it; a stopped download that the data folder holds part of is
    // resumed; a game that ended at its start may be played again or its files checked.
    readonly property var buttons: {
        if (view.model.busy)
            return view.model.launching ? [] : ["cancel"];
        if (view.model.exited)
            return ["retry", "verify"];
        const primary = view.model.issue ? (view.model.obsolete ? "site" : "retry")
                                         : view.model.installed ? "play"
                                         : view.model.unfinished !== "" ? "resume" : "install";
        return view.model.installed ? [primary, "offline"] : [primary];
    }

    // The Model's t() is a call, which a binding cannot see into: reading uk here makes every
    // text that goes through this function follow the language switch.
    function t(english, ukrainian) {
        void view.model.uk;
        return view.model.t(english, ukrainian);
    }

    function title(kind: string): string {
        switch (kind) {
        case "cancel":
            return t("Cancel", "Скасувати");
        case "retry":
            return t("Retry", "Повторити");
        case "play":
            return t("Play", "Грати");
        case "install":
            return t("Install & play", "Встановити й грати");
        case "resume":
        case "site":
        case "verify":
            void view.model.uk;
            return view.model.label(kind);
        default:
            return t("Play offline", "Грати офлайн");
        }
    }

    // Whether the player has moved the focus or pressed with the keyboard: from then on the
    // focus ring shows where the keyboard's focus is, until the pointer is used again. Before,
    // the primary button holds the focus without a ring.
    property bool keyboard: false
    onPointerChanged: view.keyboard = false

    function press(kind: string) {
        if (kind === "cancel")
            view.model.cancel();
        else if (kind === "site")
            view.model.visitSite();
        else if (kind === "verify")
            view.model.verify();
        else
            view.model.play(kind === "offline");
    }

    width: Theme.width
    height: Theme.height
    palette.toolTipBase: Theme.tooltipBase
    palette.toolTipText: Theme.cream

    // Escape presses Cancel while it is offered, wherever the focus is.
    Shortcut {
        sequence: "Escape"
        enabled: view.buttons.indexOf("cancel") >= 0
        onActivated: view.press("cancel")
    }

    // The height of a line of the progress figures, which the line keeps whether it shows or
    // not, so that nothing below it moves when it appears.
    FontMetrics {
        id: lineMetrics
        font.pixelSize: Theme.progressSize
    }

    TextMetrics {
        id: figuresMetrics
        font.pixelSize: Theme.progressSize
        text: view.widestFigures
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.black
    }

    Image {
        anchors.fill: parent
        source: Theme.picture
        fillMode: Image.PreserveAspectCrop
        horizontalAlignment: Image.AlignHCenter
        verticalAlignment: Image.AlignVCenter
        smooth: true
        mipmap: true
    }

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0.0; color: Theme.shadeLeft }
            GradientStop { position: 0.5; color: Theme.shadeMiddle }
            GradientStop { position: 1.0; color: Theme.transparent }
        }
    }

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0.0; color: Theme.transparent }
            GradientStop { position: Theme.shadeFrom; color: Theme.transparent }
            GradientStop { position: 1.0; color: Theme.shadeBottom }
        }
    }

    Rectangle {
        objectName: "frame"
        anchors.fill: parent
        anchors.margins: Theme.frameInset
        color: Theme.transparent
        border.width: Theme.frameWidth
        border.color: Theme.frame
    }

    ColumnLayout {
        objectName: "column"
        anchors.fill: parent
        anchors.leftMargin: Theme.columnInsetX
        anchors.rightMargin: Theme.columnInsetX
        anchors.topMargin: Theme.columnInsetY
        anchors.bottomMargin: Theme.columnInsetY
        spacing: 0

        RowLayout {
            objectName: "header"
            Layout.fillWidth: true
            // The header's own text sets its height; the language switch's larger target
            // reaches into the margin above and the space below.
            Layout.preferredHeight: headerText.implicitHeight

            Text {
                id: headerText
                objectName: "headerText"
                text: "◇   VELMORA"
                color: Theme.gold
                font.pixelSize: Theme.headerSize
                font.weight: Font.DemiBold
                font.letterSpacing: Theme.headerTracking
            }

            Item {
                Layout.fillWidth: true
            }

            Press {
                id: language
                objectName: "language"

                readonly property string tooltip: view.t("Українська", "English")

                text: view.t("EN  /  UA", "EN  /  УКР")
                ring: view.keyboard
                horizontalPadding: Theme.switchPaddingX
                verticalPadding: Theme.switchPaddingY
                Layout.minimumHeight: Math.max(Theme.target, implicitHeight)
                Layout.minimumWidth: Math.max(Theme.target, implicitWidth)
                Layout.rightMargin: -Theme.switchPaddingX
                onTyped: view.keyboard = true
                onRun: view.model.uk = !view.model.uk

                Accessible.name: language.tooltip

                ToolTip.visible: language.hovered
                ToolTip.text: language.tooltip

                // "EN  /  UA": the language in use underlined and bright, the other dimmer.
                contentItem: Row {
                    Repeater {
                        model: [
                            {name: "english", label: "EN", active: !view.model.uk},
                            {name: "separator", label: "  /  ", active: false},
                            {name: "ukrainian", label: view.t("UA", "УКР"), active: view.model.uk}
                        ]

                        Text {
                            required property var modelData

                            objectName: modelData.name
                            text: modelData.label
                            font.underline: modelData.active
                            color: language.down ? Theme.switchPressed
                                   : language.hovered ? Theme.cream
                                   : modelData.active ? Theme.gold : Theme.switchIdle
                        }
                    }
                }

                background: Rectangle {
                    anchors.fill: parent
                    anchors.margins: -Theme.ringGap
                    visible: language.activeFocus && language.ring
                    color: Theme.transparent
                    border.width: Theme.ringWidth
                    border.color: Theme.gold
                }
            }
        }

        Text {
            objectName: "gameTitle"
            Layout.topMargin: Theme.titleMargin
            text: "Velmora"
            color: Theme.cream
            font.family: Theme.titleFamily
            font.pixelSize: Theme.titleSize
            font.weight: Font.DemiBold
        }

        RowLayout {
            objectName: "ornament"
            Layout.topMargin: Theme.ornamentMargin

            Rectangle {
                implicitWidth: Theme.ruleWidth
                implicitHeight: Theme.ruleHeight
                color: Theme.gold
            }

            Text {
                text: "◆"
                color: Theme.gold
                font.pixelSize: Theme.glyphSize
            }

            Rectangle {
                implicitWidth: Theme.ruleWidth
                implicitHeight: Theme.ruleHeight
                color: Theme.gold
            }
        }

        Text {
            objectName: "stateTitle"
            Layout.topMargin: Theme.stateMargin
            Layout.fillWidth: true
            text: view.model.title
            color: Theme.cream
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            wrapMode: Text.WordWrap
            font.pixelSize: Theme.stateSize
            font.weight: Font.Medium
        }

        Item {
            Layout.topMargin: Theme.detailMargin
            Layout.preferredWidth: Theme.detailWidth
            Layout.preferredHeight: Theme.detailHeight

            Text {
                objectName: "detail"
                anchors.fill: parent
                visible: !selectable.visible
                verticalAlignment: Text.AlignTop
                text: view.model.detail
                color: Theme.detail
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                wrapMode: Text.WordWrap
                maximumLineCount: Theme.detailLines
                elide: Text.ElideRight
                clip: true
                font.pixelSize: Theme.detailSize
            }

            // The same line, selectable, where it names the web address the player must copy or
            // type: a launcher too old for the build, above all on a desktop without a browser.
            TextEdit {
                id: selectable
                objectName: "selectableDetail"
                anchors.fill: parent
                visible: view.model.obsolete
                readOnly: true
                selectByMouse: true
                activeFocusOnPress: false
                text: view.model.detail
                color: Theme.detail
                selectionColor: Theme.selection
                selectedTextColor: Theme.cream
                wrapMode: TextEdit.WordWrap
                clip: true
                font.pixelSize: Theme.detailSize
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        // The progress line's place, kept whether the line shows or not.
        Item {
            objectName: "progressLine"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.ceil(lineMetrics.height)

            RowLayout {
                objectName: "progress"
                anchors.fill: parent
                visible: view.of >= 1
                spacing: Theme.progressGap

                Text {
                    objectName: "filename"
                    Layout.fillWidth: true
                    text: view.indeterminate ? "" : view.model.filename
                    color: Theme.gold
                    elide: Text.ElideMiddle
                    maximumLineCount: 1
                    font.pixelSize: Theme.progressSize
                }

                Text {
                    objectName: "pace"
                    visible: text !== ""
                    text: view.model.pace
                    color: Theme.gold
                    font.pixelSize: Theme.progressSize
                }

                Text {
                    objectName: "figures"
                    Layout.preferredWidth: Math.ceil(figuresMetrics.advanceWidth)
                    horizontalAlignment: Text.AlignRight
                    text: view.figures
                    color: Theme.gold
                    font.pixelSize: Theme.progressSize
                }
            }

            // Between attempts: how far a stopped download got, and that it goes on from there.
            Text {
                objectName: "unfinished"
                anchors.fill: parent
                visible: view.of < 1 && text !== ""
                text: view.model.unfinished
                color: Theme.gold
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: Theme.progressSize
            }
        }

        Rectangle {
            id: track
            objectName: "track"
            Layout.topMargin: Theme.barMargin
            Layout.fillWidth: true
            Layout.preferredHeight: Theme.barHeight
            color: Theme.track

            clip: true

            // What has been received, under what is in place.
            Rectangle {
                objectName: "receivedFill"
                visible: !view.indeterminate
                width: view.receivedFill
                height: parent.height
                color: Theme.received
            }

            Rectangle {
                objectName: "fill"
                visible: !view.indeterminate
                width: view.fill
                height: parent.height
                color: Theme.gold
            }

            // Work without a figure: a short stretch of gold that runs along the track.
            Rectangle {
                id: sweep
                objectName: "sweep"
                visible: view.indeterminate
                width: track.width * Theme.sweepShare
                height: parent.height
                color: Theme.gold

                NumberAnimation on x {
                    running: view.indeterminate
                    loops: Animation.Infinite
                    from: -sweep.width
                    to: track.width
                    duration: Theme.sweepPeriod
                }
            }
        }

        Item {
            Layout.fillHeight: true
        }

        Item {
            objectName: "buttonRow"
            Layout.fillWidth: true
            Layout.preferredHeight: Theme.buttonRowHeight

            Row {
                id: buttonRow
                anchors.verticalCenter: parent.verticalCenter
                spacing: Theme.buttonSpacing

                Repeater {
                    model: view.buttons
                    // The row's first button takes the focus whenever the row changes, so the
                    // primary button holds it in a fresh window and Return plays; unless the
                    // player has moved it to the language switch.
                    onItemAdded: (index, item) => {
                        if (index === 0 && !language.activeFocus)
                            item.forceActiveFocus();
                    }

                    LauncherButton {
                        required property string modelData

                        objectName: modelData
                        title: view.title(modelData)
                        primary: modelData !== "cancel" && modelData !== "offline"
                        ring: view.keyboard
                        pointer: view.rowPointer
                        onTyped: view.keyboard = true
                        onRun: view.press(modelData)
                    }
                }
            }
        }

        Item {
            Layout.fillHeight: true
        }

        RowLayout {
            objectName: "footer"
            Layout.fillWidth: true

            Text {
                objectName: "platformText"
                text: view.model.system
                color: Theme.footer
                font.pixelSize: Theme.footerSize
            }

            Item {
                Layout.fillWidth: true
            }

            Text {
                objectName: "version"
                text: view.t("Launcher 1.0", "Лаунчер 1.0")
                color: Theme.footer
                font.pixelSize: Theme.footerSize
            }
        }
    }
}
