# The compiled catalogs of a domain: each PO_DIR/LANG.po checked and made
# LOCALE_DIR/LANG/LC_MESSAGES/DOMAIN.mo; the outputs are listed in OUTPUT_VARIABLE.
#   halverd_message_catalogs(OUTPUT_VARIABLE PO_DIR LOCALE_DIR DOMAIN)
function(halverd_message_catalogs output_variable po_dir locale_dir domain)
  set(outputs)
  file(GLOB po_files CONFIGURE_DEPENDS ${po_dir}/*.po)
  foreach(po ${po_files})
    get_filename_component(lang ${po} NAME_WE)
    set(mo ${locale_dir}/${lang}/LC_MESSAGES/${domain}.mo)
    add_custom_command(OUTPUT ${mo}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${locale_dir}/${lang}/LC_MESSAGES
      COMMAND ${MSGFMT} --check -o ${mo} ${po} DEPENDS ${po})
    list(APPEND outputs ${mo})
  endforeach()
  set(${output_variable} ${outputs} PARENT_SCOPE)
endfunction()

# An action bundle in the build tree, plugins/NAME.halverdaction/, and its installation:
#   halverd_action_bundle(NAME RUN_MODULE FORM_MODULE RESOURCE_DIR)
# RESOURCE_DIR holds definition.plist (whose "library" and "formLibrary" name the two modules;
# the bundle holds it as a binary property list, which every command reads faster, made with
# tools/CompileDefinition.cpp), Resources/* (copied as they are) and po/LANG.po (made
# Resources/locale/LANG/LC_MESSAGES/Localizable.mo). The module targets are built into the
# bundle; the form module finds the run module beside it.
function(halverd_action_bundle name module form_module resource_dir)
  set(bundle_dir ${HALVERD_BUILD_PLUGIN_DIR}/${name}.halverdaction)
  set_target_properties(${module} ${form_module} PROPERTIES PREFIX "lib" LIBRARY_OUTPUT_DIRECTORY ${bundle_dir})
  halverd_set_runpath(${module} ${bundle_dir} ${HALVERD_PLUGIN_INSTALL_DIR}/${name}.halverdaction)
  halverd_set_runpath(${form_module} ${bundle_dir} ${HALVERD_PLUGIN_INSTALL_DIR}/${name}.halverdaction "$ORIGIN")
  # A sanitizer build's tool leaves the leak check to the tests, which know Qt's own leaks.
  add_custom_command(OUTPUT ${bundle_dir}/definition.plist
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
      $<TARGET_FILE:halverd_compile_definition> ${resource_dir}/definition.plist ${bundle_dir}/definition.plist
    DEPENDS ${resource_dir}/definition.plist halverd_compile_definition)
  set(outputs ${bundle_dir}/definition.plist)
  file(GLOB resource_files CONFIGURE_DEPENDS ${resource_dir}/Resources/*)
  foreach(f ${resource_files})
    get_filename_component(n ${f} NAME)
    add_custom_command(OUTPUT ${bundle_dir}/Resources/${n}
      COMMAND ${CMAKE_COMMAND} -E copy ${f} ${bundle_dir}/Resources/${n} DEPENDS ${f})
    list(APPEND outputs ${bundle_dir}/Resources/${n})
  endforeach()
  halverd_message_catalogs(catalogs ${resource_dir}/po ${bundle_dir}/Resources/locale Localizable)
  list(APPEND outputs ${catalogs})
  add_custom_target(${module}Bundle ALL DEPENDS ${outputs})
  add_dependencies(${module} ${module}Bundle)

  set(install_dir ${HALVERD_PLUGIN_INSTALL_DIR}/${name}.halverdaction)
  install(TARGETS ${module} ${form_module} LIBRARY DESTINATION ${install_dir})
  install(FILES ${bundle_dir}/definition.plist DESTINATION ${install_dir})
  install(DIRECTORY ${bundle_dir}/Resources DESTINATION ${install_dir} OPTIONAL)
endfunction()
