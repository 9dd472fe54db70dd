# Layering: each library of src/ exports only the headers of its own folders, so a source sees an area's
# headers only through a library it links. A break (a source including an area it does not depend on)
# then fails to compile instead of waiting for a review.

# orx_export_headers(<target> <folder or header>...): users of <target> (and its own sources) include the
# headers of these folders of src/ as "<folder>/<file>.h", and nothing else of src/. A single header may be
# named instead of a folder when a small library below a folder's own owns just that file.
function(orx_export_headers target)
  set(root ${PROJECT_BINARY_DIR}/exported_headers/${target})
  foreach(folder IN LISTS ARGN)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/src/${folder})
      message(FATAL_ERROR "orx_export_headers(${target}): src/${folder} is neither a folder nor a header")
    endif()
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    if(NOT EXISTS ${root}/${folder})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
    endif()
  endforeach()
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
