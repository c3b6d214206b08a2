# Inputs for the YAML targets that are too large to keep in the repository: documents
# whose cost once grew faster than their size (aliases expanded at every use, errors
# multiplied through aliases, one long line, many keys, many rule removals). Written into
# the build folder at configure time, again only when this file changes, and run once
# each through the fuzz targets: as seeds of the timed runs, inputs this large would
# bring those from thousands of inputs a second to a few dozen.

set(trelm_yaml_input_server "server: ss://YWVzLTI1Ni1nY206cGFzcw@example.net:8388\n")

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

# A 4,500-entry rule and `uses` aliases of it.
function(trelm_write_alias_list path uses)
  string(REPEAT "d, " 4499 entries)
  string(REPEAT "  - *r\n" ${uses} aliases)
  file(WRITE ${path} "${trelm_yaml_input_server}rules:\n  - &r\n    direct: [${entries}d]\n${aliases}")
endfunction()

# A rule entry of `keys` unknown keys, each an error, and `uses` aliases of it.
function(trelm_write_alias_errors path keys uses)
  file(WRITE ${path} "${trelm_yaml_input_server}rules:\n  - &r\n")
  trelm_append_numbered(${path} "    k@: 1\n" ${keys})
  string(REPEAT "  - *r\n" ${uses} aliases)
  file(APPEND ${path} "${aliases}")
endfunction()

# One line of `entries` rule entries, 11 bytes each.
function(trelm_write_long_line path entries)
  string(REPEAT "a.example, " ${entries} list)
  file(WRITE ${path} "${trelm_yaml_input_server}rules: [{direct: [${list}a.example]}]\n")
endfunction()

# One mapping of `count` keys.
function(trelm_write_many_keys path count)
  file(WRITE ${path} "${trelm_yaml_input_server}")
  trelm_append_numbered(${path} "k@: 1\n" ${count})
endfunction()

# `count` direct rules that the edit target's request removes, between as many it keeps.
# The first byte picks the edit; an even one asks for direct rules.
function(trelm_write_many_removals path count)
  string(ASCII 2 pick)
  file(WRITE ${path} "${pick}${trelm_yaml_input_server}rules:\n  - direct:\n")
  trelm_append_numbered(${path} "      - example.com\n      - keep@.example\n" ${count})
endfunction()

function(trelm_write_yaml_inputs dir)
  file(SHA256 ${CMAKE_CURRENT_FUNCTION_LIST_FILE} version)
  if(EXISTS ${dir}/version)
    file(READ ${dir}/version written)
    if(written STREQUAL version)
      return()
    endif()
  endif()
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir}/yaml ${dir}/yaml_edit)
  trelm_write_alias_list(${dir}/yaml/alias-list 4500)
  trelm_write_alias_errors(${dir}/yaml/alias-errors 4500 4500)
  trelm_write_long_line(${dir}/yaml/long-line 36000)
  trelm_write_many_keys(${dir}/yaml/many-keys 40000)
  trelm_write_many_removals(${dir}/yaml_edit/many-removals 5000)
  file(WRITE ${dir}/version "${version}")
endfunction()
