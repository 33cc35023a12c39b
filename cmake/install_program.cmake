# Installs a program at an absolute path (a setting such as KVIB_APP_PROGRAM), whatever the
# install prefix, and strips it when the install asks for that (`cmake --install --strip`, or
# CPACK_STRIP_FILES for the package), which install(PROGRAMS) alone does not do. As dh_strip does,
# the compiler's .comment and .note sections go too: nothing reads them from a shipped program.
function(kvib_install_program target installed_path)
  cmake_path(GET installed_path PARENT_PATH dir)
  cmake_path(GET installed_path FILENAME name)
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${dir} RENAME ${name})
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                    \"\$ENV{DESTDIR}${installed_path}\" COMMAND_ERROR_IS_FATAL ANY)
  endif()")
endfunction()
