// The library's load and unload: the request lock is a static object of
// the control state (made when the library is loaded, gone when it is
// unloaded), so nothing else has to run here.  This file gives the shared
// library a source of its own; its exports come from gateway_exports.
