import QtQuick
import QtQuick.Controls.Material
import Tarvelo

// The button row of the application's dialogs: right-aligned, inset like the dialog's text.
DialogButtonBox {
    alignment: Qt.AlignRight
    leftPadding: 24
    rightPadding: 24
    topPadding: 8
    bottomPadding: 20
    spacing: 8
    background: Item {}
}
