import QtQml 2.15

QtObject {
    property real x: 12.5
    property real y: -3
    property real z: 0
    property real r1: 0
    property real r2: 0
    property real r3: 0
    property real r4: 0
    function do_x(d) { journal.add("head.do_x(" + d + ")") }
    function do_y(d) { journal.add("head.do_y(" + d + ")") }
    function do_z(d) { journal.add("head.do_z(" + d + ")") }
}
