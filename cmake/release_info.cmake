# What a release says of itself, read from the sources: its date, the time
# that stands for the build (never the clock, so that two builds of one commit
# are byte for byte the same) and the copyright holder.

# Days since 1970-01-01 of a civil date (proleptic Gregorian).
function(ticker_days_from_civil out y m d)
  math(EXPR y "${y} - (14 - ${m}) / 12")
  math(EXPR era "${y} / 400")
  math(EXPR yoe "${y} - ${era} * 400")
  math(EXPR doy "(153 * ((${m} + 9) % 12) + 2) / 5 + ${d} - 1")
  math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
  math(EXPR days "${era} * 146097 + ${doe} - 719468")
  set(${out} ${days} PARENT_SCOPE)
endfunction()

# Formats a time given in seconds since the epoch, in UTC.
function(ticker_format_epoch out epoch format)
  set(saved "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  string(TIMESTAMP text "${format}" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${saved}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The releases in NEWS.md, newest first: headings "## VERSION (YYYY-MM-DD)".
file(STRINGS "${PROJECT_SOURCE_DIR}/NEWS.md" ticker_news_headings REGEX "^## ")
list(GET ticker_news_headings 0 ticker_latest_release)
if(NOT ticker_latest_release MATCHES "^## ([^ ]+) \\(([0-9]+)-([0-9]+)-([0-9]+)\\)$")
  message(FATAL_ERROR "NEWS.md: '${ticker_latest_release}' is not '## VERSION (YYYY-MM-DD)'")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "NEWS.md's latest release is ${CMAKE_MATCH_1}, the project is ${PROJECT_VERSION}")
endif()
ticker_days_from_civil(days ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4})
math(EXPR TICKER_RELEASE_EPOCH "${days} * 86400")

# SOURCE_DATE_EPOCH as the environment gives it; else the last commit's time;
# else (a tarball) the release's date.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(TICKER_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  set(TICKER_SOURCE_DATE_EPOCH "${TICKER_RELEASE_EPOCH}")
  find_package(Git QUIET)
  if(Git_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
    execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct
                    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                    OUTPUT_VARIABLE commit_time RESULT_VARIABLE rc
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
      set(TICKER_SOURCE_DATE_EPOCH "${commit_time}")
    endif()
  endif()
endif()
if(NOT TICKER_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is '${TICKER_SOURCE_DATE_EPOCH}', not a number of seconds")
endif()

# "Copyright (c) YEAR HOLDER" is LICENSE's own line; the packages and the
# Windows resource repeat what it says.
file(STRINGS "${PROJECT_SOURCE_DIR}/LICENSE" ticker_copyright_line REGEX "^Copyright \\(c\\) ")
string(REGEX REPLACE "^Copyright \\(c\\) " "" TICKER_COPYRIGHT "${ticker_copyright_line}")

