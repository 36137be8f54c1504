# Embeds binary files into a target as byte arrays, generated at build time.
#
#   qd_embed(<target> <symbol> <file> [EXPECT_SIZE <bytes>] [DEPENDS <targets...>])
#
# defines, in namespace qd::embedded,
#   extern const unsigned char <symbol>[];
#   extern const std::size_t <symbol>_size;
# EXPECT_SIZE turns a file of another length into a build error. The same
# file runs in script mode (cmake -P) to write the generated source.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${QD_EMBED_IN}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  if(QD_EMBED_EXPECT AND NOT size EQUAL QD_EMBED_EXPECT)
    message(FATAL_ERROR "${QD_EMBED_IN}: ${size} bytes, expected ${QD_EMBED_EXPECT}")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Break the list into lines of 32 bytes so compilers and editors cope.
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  file(WRITE "${QD_EMBED_OUT}.tmp"
    "// Generated from ${QD_EMBED_IN}; do not edit.\n"
    "#include <cstddef>\n"
    "namespace qd::embedded {\n"
    "extern const unsigned char ${QD_EMBED_SYMBOL}[];\n"
    "extern const std::size_t ${QD_EMBED_SYMBOL}_size;\n"
    "alignas(16) const unsigned char ${QD_EMBED_SYMBOL}[] = {\n${bytes}0};\n"
    "const std::size_t ${QD_EMBED_SYMBOL}_size = ${size};\n"
    "}  // namespace qd::embedded\n")
  file(RENAME "${QD_EMBED_OUT}.tmp" "${QD_EMBED_OUT}")
  return()
endif()

set(QD_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(qd_embed target symbol file)
  cmake_parse_arguments(E "" "EXPECT_SIZE" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed/${symbol}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DQD_EMBED_IN=${file} -DQD_EMBED_OUT=${out}
            -DQD_EMBED_SYMBOL=${symbol} -DQD_EMBED_EXPECT=${E_EXPECT_SIZE} -P ${QD_EMBED_SCRIPT}
    DEPENDS ${file} ${QD_EMBED_SCRIPT} ${E_DEPENDS}
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
