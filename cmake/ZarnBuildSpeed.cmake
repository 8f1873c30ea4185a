# What a build from scratch costs. Included before any target is made; zarn_build_speed() runs
# once every target exists.
#
# Unity builds: the targets that pull in the toolkit or the test framework (whose headers cost
# more to compile than most of our files) are compiled in batches of files, so those headers are
# parsed, and their templates compiled, once per batch instead of once per file. A file's own
# names (its anonymous namespace, its macros) then meet those of the other files in its batch: a
# file whose names clash with another's is listed in ZARN_UNITY_APART and compiled on its own,
# or its names are made distinct. -DZARN_UNITY=OFF builds file by file.
#
# -DZARN_DEBUG_INFO=OFF (CI): the same optimised code without debug information.
option(ZARN_UNITY "Compile the toolkit's and the tests' targets in batches of files" ON)
option(ZARN_DEBUG_INFO "Debug information in the build" ON)

if(NOT ZARN_DEBUG_INFO)
  add_compile_options(-g0)
endif()

# Files compiled on their own, relative to the project's folder, with the name that clashed
# (status_window_test.cpp: its modal hook must define the toolkit's macro first).
set(ZARN_UNITY_APART
  windows_progs/brivane/tests/restore_thread_test.cpp                     # RandomBytes
  windows_progs/brivane_configuration/gui_tests/config_fixture.cpp        # WaitFor
  windows_progs/brivane_configuration/gui_tests/config_program_test.cpp   # WaitFor
  windows_progs/brivane_configuration/gui_tests/main_frame_test.cpp       # kWait
  windows_progs/brivane_configuration/gui_tests/options_page_test.cpp     # kWait
  windows_progs/brivane_status/gui_tests/status_window_test.cpp           # a wx macro
  windows_progs/core/tests/configuration_store_test.cpp                   # Win
  windows_progs/core/tests/rule_test.cpp                                  # Case
  windows_progs/gui/tests/history_reader_test.cpp                         # Detail
)

# Libraries whose files are linked one by one: the GUI library is linked both into the shell
# extension and into the file manager's host that loads it, and the hyperlink registers its class
# with the toolkit once per module; batched, it would come along into the host with whatever file
# of its batch the host uses, and the extension's registration would then fail.
set(ZARN_UNITY_OFF_TARGETS zarn_gui)

# True in OUT when TARGET's compile flags come from the toolkit or the test framework.
function(_zarn_heavy_headers target out)
  set(${out} FALSE PARENT_SCOPE)
  set(seen "")
  set(queue ${target})
  while(TRUE)
    list(LENGTH queue left)
    if(left EQUAL 0)
      break()
    endif()
    list(POP_FRONT queue item)
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    if(item MATCHES "^(zarn_gui|GTest::.*)$")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      list(APPEND queue ${aliased})
      continue()
    endif()
    if(item STREQUAL target)
      get_target_property(deps ${item} LINK_LIBRARIES)
    else()
      get_target_property(deps ${item} INTERFACE_LINK_LIBRARIES)
    endif()
    foreach(dep ${deps})
      # Only what passes on its compile flags ($<LINK_ONLY:...> does not).
      if(TARGET ${dep})
        list(APPEND queue ${dep})
      endif()
    endforeach()
  endwhile()
endfunction()

# Unity builds for the targets below DIR (call once, at the end of the top folder's list).
function(zarn_build_speed dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT ZARN_UNITY OR target IN_LIST ZARN_UNITY_OFF_TARGETS OR
       NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(LENGTH sources count)
    _zarn_heavy_headers(${target} heavy)
    if(NOT heavy OR count LESS 2)
      continue()
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source ${sources})
      get_filename_component(source ${source} ABSOLUTE BASE_DIR ${source_dir})
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
      if(relative IN_LIST ZARN_UNITY_APART)
        set_source_files_properties(${source} TARGET_DIRECTORY ${target}
                                    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    zarn_build_speed(${subdir})
  endforeach()
endfunction()
