import QtQuick 2.15

// The probing picture.
Rectangle {
    width: 100
    height: 100
    color: "cyan"
}
