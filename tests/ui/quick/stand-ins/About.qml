import QtQml 2.15

QtObject {
    readonly property string machine_vendor: "Vendor V"
    readonly property string machine_model: "Model M"
    readonly property string date: "2026-12-17"
    readonly property string time: "18:30:00"
    readonly property string revision: "main, 0123abc"
    readonly property string version: "1.2.3.4"
}
