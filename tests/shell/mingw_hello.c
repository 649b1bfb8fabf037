/* A real Windows x64 program, built by MinGW-w64, for the update package checks. */
int main(void) { return 0; }
