# What a tree delivers (driver files, varnhost) is built inside the tree and copied into
# ${VARN_DIST} when it differs, by the target varn_dist, part of every build. The copies are no
# outputs of any tree: cleaning one, or a second tree over the same dist/, removes nothing there.

# varn_publish(<target> <folder>): the target's file goes to ${VARN_DIST}/<folder> ("." for dist/).
function(varn_publish target folder)
  set_property(GLOBAL APPEND PROPERTY VARN_PUBLISHED_FOLDERS "${folder}")
  set_property(GLOBAL APPEND PROPERTY VARN_PUBLISHED_${folder} ${target})
endfunction()

# The target varn_dist, once every deliverable target is defined.
function(varn_dist_target)
  get_property(folders GLOBAL PROPERTY VARN_PUBLISHED_FOLDERS)
  if(NOT folders)
    return()
  endif()
  list(REMOVE_DUPLICATES folders)
  set(commands "")
  set(targets "")
  foreach(folder IN LISTS folders)
    get_property(published GLOBAL PROPERTY VARN_PUBLISHED_${folder})
    set(files "")
    foreach(target IN LISTS published)
      list(APPEND files "$<TARGET_FILE:${target}>")
    endforeach()
    list(APPEND commands COMMAND "${CMAKE_COMMAND}" -E make_directory "${VARN_DIST}/${folder}"
                         COMMAND "${CMAKE_COMMAND}" -E copy_if_different ${files} "${VARN_DIST}/${folder}/")
    list(APPEND targets ${published})
  endforeach()
  add_custom_target(varn_dist ALL ${commands} COMMENT "the deliverables into ${VARN_DIST}" VERBATIM)
  add_dependencies(varn_dist ${targets})
endfunction()
