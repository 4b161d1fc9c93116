# The hardening flags Debian's dpkg-buildflags gives a package built with
# hardening=+all, for every optimised build that is not a sanitizer or
# analysis build: fortified libc calls, stack protector, read-only
# relocations resolved at start (full RELRO). The package test reads them
# back from the binary. Flags that come from the environment at configure
# time (CXXFLAGS and LDFLAGS from dpkg-buildflags) are added on top.
option(OX_HARDENING "Build with the hardening flags" ON)
set(OX_HARDENED OFF)
if(OX_HARDENING AND NOT (OX_TSAN OR OX_ASAN OR OX_FUZZ OR OX_TSA)
   AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  # _FORTIFY_SOURCE does nothing without optimisation, hence the build
  # types above; -U first, as some compilers define it already.
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2
                      -fstack-protector-strong)
  add_link_options(LINKER:-z,relro,-z,now)
  set(OX_HARDENED ON)
endif()
