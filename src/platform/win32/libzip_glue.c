/* libzip's Windows crypto calls max(), which it takes to be windows.h's macro. Every Windows
   build here defines NOMINMAX (the toolchain file), the cross-built libzip included, so the
   call is to a function: this one. It is linked as a library after libzip (see
   cmake/QelWindows.cmake), so the call resolves whatever order the other libraries come in. */
unsigned long max(unsigned long a, unsigned long b) { return a > b ? a : b; }
