import QtQml 2.15

QtObject {
    function machine_model() { return "tq05ex" }
}
