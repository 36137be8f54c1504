# Builds the package list and the third-party licence texts from packages.in,
# the two introductions and the installed Debian copyright files. Run in
# script mode:
#   cmake -DQD_TEXTS_DIR=<this folder> -DQD_TEXTS_OUT=<output folder> -P make_texts.cmake
# Writes packages.txt, THIRD_PARTY_LICENSES.txt and THIRD_PARTY_LICENSES.en.txt.

file(STRINGS "${QD_TEXTS_DIR}/packages.in" rows ENCODING UTF-8)
file(READ "${QD_TEXTS_DIR}/third_party_intro.txt" licences_de)
file(READ "${QD_TEXTS_DIR}/third_party_intro.en.txt" licences_en)
set(list_text "")

foreach(row IN LISTS rows)
  if(row MATCHES "^#" OR row STREQUAL "")
    continue()
  endif()
  string(REPLACE "\t" ";" cols "${row}")
  list(LENGTH cols n)
  if(NOT n EQUAL 5)
    message(FATAL_ERROR "packages.in: expected five columns in: ${row}")
  endif()
  list(GET cols 0 where)
  if(where STREQUAL "system")
    continue()
  endif()
  list(GET cols 1 deb)
  list(GET cols 2 name)
  list(GET cols 3 spdx)

  # The upstream part of the installed version: no epoch, no Debian
  # revision, no repacking suffix.
  execute_process(COMMAND dpkg-query -W -f=\${Version} ${deb}
                  OUTPUT_VARIABLE version ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(version "")
  endif()
  string(REGEX REPLACE "^[0-9]+:" "" version "${version}")
  string(REGEX REPLACE "-[^-]*$" "" version "${version}")
  string(REGEX REPLACE "\\+(ds|dfsg).*$" "" version "${version}")
  if(version STREQUAL "")
    set(title "${name}")
  else()
    set(title "${name} ${version}")
  endif()

  if(where STREQUAL "list")
    string(APPEND list_text "${title}\t${spdx}\n")
  endif()

  set(copyright "/usr/share/doc/${deb}/copyright")
  if(EXISTS "${copyright}")
    file(READ "${copyright}" body)
  else()
    set(body "License: ${spdx}\n")
  endif()
  set(section "\n==============================================================================\n${title}\nSPDX-License-Identifier: ${spdx}\n==============================================================================\n\n${body}")
  string(APPEND licences_de "${section}")
  string(APPEND licences_en "${section}")
endforeach()

file(MAKE_DIRECTORY "${QD_TEXTS_OUT}")
file(WRITE "${QD_TEXTS_OUT}/packages.txt" "${list_text}")
file(WRITE "${QD_TEXTS_OUT}/THIRD_PARTY_LICENSES.txt" "${licences_de}")
file(WRITE "${QD_TEXTS_OUT}/THIRD_PARTY_LICENSES.en.txt" "${licences_en}")
