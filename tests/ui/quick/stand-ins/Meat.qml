import QtQml 2.15

QtObject {
    property string label: "S1"
    property string model: "M8"
}
