# Seeds for the YAML targets that are too large to keep in the repository: documents whose
# cost once grew faster than their size (aliases expanded at every use, errors multiplied
# through aliases, one very long line, tens of thousands of keys, thousands of rule
# removals). Written into the build folder at configure time, again only when this file
# changes. Each stays under the YAML targets' -max_len.

set(trelm_large_seed_server "server: ss://YWVzLTI1Ni1nY206cGFzcw@example.net:8388\n")

# Appends `count` lines made from `pattern`, "@" replaced by the line's number, in chunks:
# appending to one long CMake string line by line takes quadratic time.
function(trelm_append_numbered path pattern count)
  math(EXPR last "${count} - 1")
  set(chunk "")
  foreach(i RANGE ${last})
    string(REPLACE "@" "${i}" line "${pattern}")
    string(APPEND chunk "${line}")
    math(EXPR full "${i} % 200")
    if(full EQUAL 199 OR i EQUAL last)
      file(APPEND ${path} "${chunk}")
      set(chunk "")
    endif()
  endforeach()
endfunction()

function(trelm_write_large_seeds dir)
  file(SHA256 ${CMAKE_CURRENT_FUNCTION_LIST_FILE} version)
  if(EXISTS ${dir}/version)
    file(READ ${dir}/version written)
    if(written STREQUAL version)
      return()
    endif()
  endif()
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir}/yaml ${dir}/yaml_edit)

  # A 4,500-entry rule and 4,500 aliases of it.
  string(REPEAT "d.example, " 4499 entries)
  string(REPEAT "  - *r\n" 4500 uses)
  file(WRITE ${dir}/yaml/alias-list
       "${trelm_large_seed_server}rules:\n  - &r\n    direct: [${entries}d.example]\n${uses}")

  # A rule entry of 4,500 unknown keys, each an error, and 4,500 aliases of it.
  set(path ${dir}/yaml/alias-errors)
  file(WRITE ${path} "${trelm_large_seed_server}rules:\n  - &r\n")
  trelm_append_numbered(${path} "    k@: 1\n" 4500)
  file(APPEND ${path} "${uses}")

  # One line of 400 KB.
  string(REPEAT "a.example, " 36000 entries)
  file(WRITE ${dir}/yaml/long-line "${trelm_large_seed_server}rules: [{direct: [${entries}a.example]}]\n")

  # One mapping of 40,000 keys.
  set(path ${dir}/yaml/many-keys)
  file(WRITE ${path} "${trelm_large_seed_server}")
  trelm_append_numbered(${path} "k@: 1\n" 40000)

  # 5,000 direct rules that the edit target's request removes, between 5,000 it keeps.
  # The first byte picks the edit; an even one asks for direct rules.
  set(path ${dir}/yaml_edit/many-removals)
  string(ASCII 2 pick)
  file(WRITE ${path} "${pick}${trelm_large_seed_server}rules:\n  - direct:\n")
  trelm_append_numbered(${path} "      - example.com\n      - keep@.example\n" 5000)

  file(WRITE ${dir}/version "${version}")
endfunction()
