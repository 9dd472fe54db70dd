# The program dravolune-tool: main, the core, the window when GTK and WebKitGTK are present, the
# embedded front end (web/CMakeLists.txt makes orx_web_assets) and every registered command module, built
# as dravolune-tool-app; the file users start, dravolune-tool, is the small first stage that blocks the
# stop signals and hands the process over to it (see launcher.cpp).
get_property(modules GLOBAL PROPERTY ORX_COMMAND_MODULES)
set(declarations "")
set(calls "")
set(module_targets "")
foreach(entry IN LISTS modules)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 target)
  list(GET parts 1 fn)
  list(APPEND module_targets ${target})
  string(FIND "${fn}" "::" ns_end REVERSE)
  if(ns_end EQUAL -1)
    string(APPEND declarations "void ${fn}(orx::core::CommandRegistry&);\n")
  else()
    string(SUBSTRING "${fn}" 0 ${ns_end} ns)
    math(EXPR name_start "${ns_end} + 2")
    string(SUBSTRING "${fn}" ${name_start} -1 name)
    string(APPEND declarations "namespace ${ns} { void ${name}(orx::core::CommandRegistry&); }\n")
  endif()
  string(APPEND calls "  ${fn}(registry);\n")
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/command_modules.cpp CONTENT
"// Generated at configure time from orx_register_command_module; do not edit.
#include \"core/command_table.h\"

${declarations}
void orx_register_command_modules(orx::core::CommandRegistry& registry) {
  (void)registry;
${calls}}
" @ONLY)

add_executable(dravolune-tool-app ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp ${CMAKE_CURRENT_BINARY_DIR}/command_modules.cpp)
target_link_libraries(dravolune-tool-app PRIVATE orx_app_core orx_web_assets ${module_targets})
if(TARGET orx_host_window)
  target_link_libraries(dravolune-tool-app PRIVATE orx_host_window)
endif()
# Building (or depending on) dravolune-tool builds the program as well.
add_executable(dravolune-tool ${CMAKE_CURRENT_SOURCE_DIR}/launcher.cpp)
if(NOT ORX_SANITIZE)
  target_link_options(dravolune-tool PRIVATE -static)
endif()
add_dependencies(dravolune-tool dravolune-tool-app)
set_target_properties(dravolune-tool dravolune-tool-app PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
