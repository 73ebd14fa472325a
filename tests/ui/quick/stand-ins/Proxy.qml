import QtQml 2.15

QtObject {
    property string name: ""
    property int type: 0
    property string title: ""
    property string detail: ""
    signal bot_init_begin()
    signal bot_init_end()
    signal bot_uninit_begin()
    signal bot_uninit_end()
    signal probe_home_begin()
    signal probe_home_end()
    function do_init() { journal.add("proxy.do_init()") }
    function do_uninit() { journal.add("proxy.do_uninit()") }
    function do_probe_home() { journal.add("proxy.do_probe_home()") }
    function do_direct_home() { journal.add("proxy.do_direct_home()") }
}
