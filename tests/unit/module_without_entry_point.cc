// A loadable module that is not the web view: it opens, but lacks the entry
// point the player looks for (web_view_module_test).
extern "C" __attribute__((visibility("default"))) int kelvo_not_a_web_view() { return 0; }
