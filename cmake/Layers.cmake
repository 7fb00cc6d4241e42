# The project's layers, lowest first. A library may link only libraries of a
# lower rank, so the target graph cannot hold a cycle and no subsystem reaches
# up into the shell or title loading. A lower layer that must call up takes a
# function registered at start-up instead. kestrel_gpu_core, the graphics
# data contracts that the Direct3D layer and the GPU back end share, sits
# between the kernel and the subsystems.
set(KESTREL_LAYER_RANKS
  kestrel_platform=0
  kestrel_services=1
  kestrel_kernel=2
  kestrel_gpu_core=2.5
  kestrel_gpu=3 kestrel_input=3 kestrel_audio=3 kestrel_net=3
  kestrel_d3d=4
  kestrel_title=5
  kestrel_app=6
  kestrel_loading=7
  kestrel_entry=8)

function(kestrel_layer_rank target out)
  foreach(pair ${KESTREL_LAYER_RANKS})
    string(REPLACE "=" ";" parts ${pair})
    list(GET parts 0 name)
    if(name STREQUAL target)
      list(GET parts 1 rank)
      set(${out} ${rank} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

function(kestrel_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    kestrel_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Fails the configuration when a product library links one of its own rank or
# above, or when a product library has no rank yet.
function(kestrel_check_layers)
  kestrel_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY" OR NOT target MATCHES "^kestrel_")
      continue()
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    if(source_dir MATCHES "^${PROJECT_SOURCE_DIR}/(tests|bench)(/|$)")
      continue()
    endif()
    kestrel_layer_rank(${target} rank)
    if(rank STREQUAL "")
      message(FATAL_ERROR "${target} has no layer: give it a rank in cmake/Layers.cmake")
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    foreach(link ${links})
      if(NOT link MATCHES "^kestrel_")
        continue()
      endif()
      kestrel_layer_rank(${link} link_rank)
      if(link_rank STREQUAL "" OR NOT link_rank LESS rank)
        message(FATAL_ERROR "${target} (layer ${rank}) links ${link} (layer ${link_rank}): "
                            "layers link only downwards")
      endif()
    endforeach()
  endforeach()
endfunction()
