import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtWebEngine 1.10

Window {
    id: window
    width: 900
    height: 620
    visible: true
    color: "#f4f5f7"
    title: qsTr("rlv26 machine")

    property int apiPort: 9355
    readonly property url aboutUrl: "http://127.0.0.1:" + apiPort + "/api/v1/json/machine/about"

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 72
            radius: 8
            color: "#263238"
            RowLayout {
                anchors.fill: parent
                anchors.margins: 16
                Label {
                    text: "rlv26"
                    color: "white"
                    font.pixelSize: 28
                    font.bold: true
                }
                Item { Layout.fillWidth: true }
                Label {
                    color: "#cfd8dc"
                    font.pixelSize: 14
                    // The host destroys the context objects before the window at exit.
                    text: about ? qsTr("Version %1, built %2 at %3").arg(about.version).arg(about.date).arg(about.time) : ""
                }
            }
        }

        GridLayout {
            Layout.fillWidth: true
            columns: 4
            columnSpacing: 12
            Label { text: qsTr("Meat") }
            TextField {
                id: meatField
                Layout.fillWidth: true
                text: meat ? meat.meat : ""
                placeholderText: qsTr("what the machine works on")
                onEditingFinished: meat.meat = text
            }
            Label { text: qsTr("Mode") }
            TextField {
                id: modeField
                Layout.fillWidth: true
                text: meat ? meat.mode : ""
                placeholderText: qsTr("how it works")
                onEditingFinished: meat.mode = text
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Label {
                Layout.fillWidth: true
                font.bold: true
                text: qsTr("Machine API")
            }
            Label { text: qsTr("Port") }
            SpinBox {
                from: 1
                to: 65535
                editable: true
                value: window.apiPort
                textFromValue: function(v) { return String(v) }
                onValueModified: window.apiPort = value
            }
            Button {
                text: qsTr("Reload")
                onClicked: view.reload()
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            radius: 8
            border.color: "#cfd8dc"
            color: "white"
            clip: true
            WebEngineView {
                id: view
                anchors.fill: parent
                anchors.margins: 2
                url: window.aboutUrl
            }
        }

        Label {
            color: "#607d8b"
            text: qsTr("Served by this program: %1").arg(window.aboutUrl)
        }
    }
}
