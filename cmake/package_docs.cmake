# The documents that ship beside the binary, made at configure time from
# their sources at the root: the man page from docs/ticker.1.in, the Debian
# copyright file from LICENSE, the Debian and RPM changelogs from NEWS.md.
# Needs release_info.cmake and TICKER_MAINTAINER.

set(TICKER_DOCS_DIR "${PROJECT_BINARY_DIR}/package-docs")
set(TICKER_RPM_RELEASE 1)  # the .rpm's own release of this version

# The man page: its footer's version and date.
ticker_format_epoch(TICKER_MAN_DATE "${TICKER_SOURCE_DATE_EPOCH}" "%Y-%m-%d")
configure_file("${PROJECT_SOURCE_DIR}/docs/ticker.1.in" "${TICKER_DOCS_DIR}/ticker.1" @ONLY)

# DEP-5: the licence's text after its copyright line, one space in, "." for a blank line.
file(STRINGS "${PROJECT_SOURCE_DIR}/LICENSE" license_lines)
set(license_body "")
set(past_copyright FALSE)
foreach(line IN LISTS license_lines)
  if(past_copyright)
    if(line STREQUAL "")
      string(APPEND license_body " .\n")
    else()
      string(APPEND license_body " ${line}\n")
    endif()
  elseif(line MATCHES "^Copyright ")
    set(past_copyright TRUE)
  endif()
endforeach()
string(REGEX REPLACE "^ \\.\n" "" license_body "${license_body}")
file(WRITE "${TICKER_DOCS_DIR}/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}
Upstream-Contact: ${TICKER_MAINTAINER}

Files: *
Copyright: ${TICKER_COPYRIGHT}
License: Expat
${license_body}")

# NEWS.md: "## VERSION (YYYY-MM-DD)" headings, "- " items, two-space continuations.
file(STRINGS "${PROJECT_SOURCE_DIR}/NEWS.md" news_lines)
set(debian "")
set(rpm "")
set(open_entry "")
macro(ticker_close_entry)
  if(open_entry)
    string(APPEND debian "\n -- ${TICKER_MAINTAINER}  ${entry_debian_date}\n")
    set(open_entry "")
  endif()
endmacro()
foreach(line IN LISTS news_lines)
  if(line MATCHES "^## ([^ ]+) \\(([0-9]+)-([0-9]+)-([0-9]+)\\)$")
    ticker_close_entry()
    if(debian)
      string(APPEND debian "\n")
      string(APPEND rpm "\n")
    endif()
    set(version "${CMAKE_MATCH_1}")
    ticker_days_from_civil(days ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4})
    math(EXPR noon "${days} * 86400 + 43200")
    ticker_format_epoch(entry_debian_date ${noon} "%a, %d %b %Y %H:%M:%S +0000")
    ticker_format_epoch(entry_rpm_date ${noon} "%a %b %d %Y")
    string(APPEND debian "${PROJECT_NAME} (${version}) unstable; urgency=medium\n\n")
    string(APPEND rpm "* ${entry_rpm_date} ${TICKER_MAINTAINER} - ${version}-${TICKER_RPM_RELEASE}\n")
    set(open_entry TRUE)
  elseif(open_entry AND line MATCHES "^- (.*)$")
    string(APPEND debian "  * ${CMAKE_MATCH_1}\n")
    string(APPEND rpm "- ${CMAKE_MATCH_1}\n")
  elseif(open_entry AND line MATCHES "^  (.*)$")
    string(APPEND debian "    ${CMAKE_MATCH_1}\n")
    string(APPEND rpm "  ${CMAKE_MATCH_1}\n")
  elseif(NOT line STREQUAL "" AND NOT line MATCHES "^# ")
    message(FATAL_ERROR "NEWS.md: cannot place the line '${line}'")
  endif()
endforeach()
ticker_close_entry()
file(WRITE "${TICKER_DOCS_DIR}/changelog" "${debian}")
file(WRITE "${TICKER_DOCS_DIR}/rpm-changelog" "${rpm}")

# gzip -9n: the most compression and no name or time inside, as Debian asks.
find_program(GZIP gzip REQUIRED)
foreach(doc ticker.1 changelog)
  add_custom_command(OUTPUT "${TICKER_DOCS_DIR}/${doc}.gz"
                     COMMAND "${GZIP}" -9nf -k "${TICKER_DOCS_DIR}/${doc}"
                     DEPENDS "${TICKER_DOCS_DIR}/${doc}"
                     COMMENT "Compressing ${doc}")
  list(APPEND ticker_compressed_docs "${TICKER_DOCS_DIR}/${doc}.gz")
endforeach()
add_custom_target(ticker_docs ALL DEPENDS ${ticker_compressed_docs})
