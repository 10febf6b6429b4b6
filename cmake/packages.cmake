# What is installed, and the packages made of it with CPack: a .deb and an
# .rpm on Linux, a .zip for Windows. Needs release_info.cmake.
include(GNUInstallDirs)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "the ticker authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${TICKER_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_FILE_NAME "ticker-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")

# cpack stamps its archives with SOURCE_DATE_EPOCH; without one of the
# packager's own, it gets the time this build stands for.
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/cpack-config.cmake")
file(WRITE "${CPACK_PROJECT_CONFIG_FILE}"
     "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n  set(ENV{SOURCE_DATE_EPOCH} ${TICKER_SOURCE_DATE_EPOCH})\nendif()\n")

if(WIN32)
  install(TARGETS ticker RUNTIME DESTINATION .)
  install(FILES README.md DESTINATION .)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)  # .txt: Windows opens it
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  include(cmake/package_docs.cmake)
  install(TARGETS ticker RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES "${TICKER_DOCS_DIR}/ticker.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md "${TICKER_DOCS_DIR}/copyright" "${TICKER_DOCS_DIR}/changelog.gz"
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(description "Each time the UTC clock's seconds value changes, ticker writes the new value
on a line of its own to standard output and sounds a short tone: 200 Hz for
100 ms, or 1000 Hz for 101 ms at the top of each minute.")

  set(CPACK_GENERATOR DEB RPM)
  # cpack asks the build machine for the architecture; a cross-build names its own.
  if(CMAKE_CROSSCOMPILING)
    set(debian_arch_of_aarch64 arm64)
    set(debian_arch_of_x86_64 amd64)
    if(NOT DEFINED debian_arch_of_${CMAKE_SYSTEM_PROCESSOR})
      message(FATAL_ERROR "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
    endif()
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${debian_arch_of_${CMAKE_SYSTEM_PROCESSOR}})
    set(CPACK_RPM_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION sound)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # libasound2, libc6, libstdc++6, ... from the binary itself
  # PipeWire's and libpulse's libraries are loaded at run time where they
  # are installed, so they are recommended, not depended on: without them
  # ticker plays through ALSA.
  set(recommends)
  if(TICKER_PIPEWIRE)
    list(APPEND recommends "libpipewire-0.3-0")
  endif()
  if(TICKER_PULSE)
    list(APPEND recommends "libpulse0")
  endif()
  list(JOIN recommends ", " CPACK_DEBIAN_PACKAGE_RECOMMENDS)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${description}")

  set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
  set(CPACK_RPM_PACKAGE_RELEASE ${TICKER_RPM_RELEASE})
  set(CPACK_RPM_PACKAGE_LICENSE MIT)
  set(CPACK_RPM_PACKAGE_GROUP "Applications/Multimedia")
  set(CPACK_RPM_PACKAGE_DESCRIPTION "${description}")
  set(CPACK_RPM_CHANGELOG_FILE "${TICKER_DOCS_DIR}/rpm-changelog")
  # Owned by the system's filesystem package, not by this one.
  set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1)
  # rpmbuild's own stamps (build time, host, file times) from SOURCE_DATE_EPOCH too.
  set(CPACK_RPM_SPEC_MORE_DEFINE "%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _buildhost reproducible
%define packager ${TICKER_MAINTAINER}")
  # The same weak dependency, by the library's soname, which every RPM
  # distribution's package of it provides (CPack has no field for it).
  if(TICKER_PIPEWIRE)
    string(APPEND CPACK_RPM_SPEC_MORE_DEFINE "\nRecommends: libpipewire-0.3.so.0()(64bit)")
  endif()
  if(TICKER_PULSE)
    string(APPEND CPACK_RPM_SPEC_MORE_DEFINE "\nRecommends: libpulse.so.0()(64bit)")
  endif()
endif()
include(CPack)
