import QtQuick 2.15

// The Material style's shadow effect for the software scene graph, with the same properties:
// it draws the layer's item as it is, without the shadow that back end cannot draw.
Item {
    id: effect

    property var source
    property int elevation: 0
    property bool fullWidth: false
    property bool fullHeight: false
    readonly property Item sourceItem: source ? source.sourceItem : null

    ShaderEffectSource {
        anchors.fill: parent
        sourceItem: effect.sourceItem
    }
}
