# Writes a C++ source holding every file under DIST as a byte array.
# cmake -DDIST=<dir> -DOUT=<file.cpp> -P embed.cmake
file(GLOB_RECURSE files RELATIVE ${DIST} ${DIST}/*)
list(SORT files)
set(arrays "")
set(entries "")
set(i 0)
foreach(f ${files})
  file(READ ${DIST}/${f} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "alignas(16) const unsigned char file${i}[] = {\n${bytes}0};\n")
  string(APPEND entries "    {\"${f}\", file${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(content "// Generated from src/webui/dist by embed.cmake; do not edit.
#include \"webui/fs.hpp\"

namespace postvale::webui {
namespace {
${arrays}
const EmbeddedFile files[] = {
${entries}};
}  // namespace

std::span<const EmbeddedFile> embeddedFiles() { return files; }

}  // namespace postvale::webui
")
# Only touch the output when it changes, so a rebuild does not recompile it.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUT} "${content}")
