# The Windows program's resources: the icon (the tray icon's file, drawn by
# scripts/make_tray_icon.py), the manifest and the version information of a
# given version, compiled by windres into the program.
enable_language(RC)
set(corvel_resource_dir ${CMAKE_BINARY_DIR}/resources)
set(CORVEL_RC_ICON ${corvel_resource_dir}/corvel.ico)
add_custom_command(
  OUTPUT ${CORVEL_RC_ICON}
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/scripts/make_tray_icon.py --ico ${CORVEL_RC_ICON}
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/make_tray_icon.py
  COMMENT "Drawing the program icon")
add_custom_target(corvel_icon DEPENDS ${CORVEL_RC_ICON})

# Adds the resources of `version` (three dotted numbers) to `target`.
function(corvel_windows_resources target version)
  set(CORVEL_RC_VERSION ${version})
  string(REPLACE "." "," CORVEL_RC_VERSION_COMMAS ${version})
  set(CORVEL_RC_MANIFEST ${corvel_resource_dir}/${target}.manifest)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/corvel.manifest.in ${CORVEL_RC_MANIFEST} @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/corvel.rc.in ${corvel_resource_dir}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${corvel_resource_dir}/${target}.rc)
  set_source_files_properties(${corvel_resource_dir}/${target}.rc PROPERTIES
    OBJECT_DEPENDS "${CORVEL_RC_ICON};${CORVEL_RC_MANIFEST}")
  add_dependencies(${target} corvel_icon)
endfunction()
