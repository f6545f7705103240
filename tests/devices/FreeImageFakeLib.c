/* A stand-in image library that exports only two of the functions the
 * program binds, so the tests can tell a missing export from a missing
 * library and see which library file was opened. */
int FreeImage_GetFIFFromFilename(const char* name) {
    (void)name;
    return 4242;
}

int FreeImage_FIFSupportsReading(int fif) { return fif == 4242; }
