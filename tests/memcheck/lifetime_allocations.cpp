// Linked into the front-ends of a sanitized build only.  A front-end keeps
// everything it makes until it exits and frees nothing, and every one of its
// allocations is made on the driver's behalf, so a leak check at its exit
// could only list those.  It is switched off here, where it also holds for
// runs whose environment the tests choose; the library's own leaks are caught
// by the unit tests and the fuzz targets.
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0";
}
