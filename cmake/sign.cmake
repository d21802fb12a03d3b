# Authenticode signatures for the built files, made with osslsigncode by
# scripts/sign when a certificate and its key are given. The cache holds
# only paths: the key and its password stay in files of their own outside
# the source tree, and the build's command lines name those files only.
set(STELVIK_SIGN_CERT "" CACHE FILEPATH
  "Authenticode: the code-signing certificate and its chain (PEM or DER); empty: the build does not sign")
set(STELVIK_SIGN_KEY "" CACHE FILEPATH
  "Authenticode: the certificate's private key (PEM or DER), outside the source tree")
set(STELVIK_SIGN_KEY_PASSWORD_FILE "" CACHE FILEPATH
  "Authenticode: a file whose first line is the key's password, when the key is encrypted")

get_filename_component(stelvik_tree "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(STELVIK_SIGN_SCRIPT ${stelvik_tree}/scripts/sign)

if(STELVIK_SIGN_CERT OR STELVIK_SIGN_KEY OR STELVIK_SIGN_KEY_PASSWORD_FILE)
  if(NOT STELVIK_SIGN_CERT OR NOT STELVIK_SIGN_KEY)
    message(FATAL_ERROR
      "Signing needs both STELVIK_SIGN_CERT and STELVIK_SIGN_KEY")
  endif()
  foreach(var IN ITEMS STELVIK_SIGN_CERT STELVIK_SIGN_KEY STELVIK_SIGN_KEY_PASSWORD_FILE)
    if(NOT ${var})
      continue()
    endif()
    if(NOT EXISTS "${${var}}" OR IS_DIRECTORY "${${var}}")
      message(FATAL_ERROR "${var}: no such file: ${${var}}")
    endif()
    get_filename_component(path "${${var}}" ABSOLUTE)
    set(${var}_PATH "${path}")
  endforeach()
  # A secret inside the tree is one "git add ." away from the repository.
  foreach(var IN ITEMS STELVIK_SIGN_KEY STELVIK_SIGN_KEY_PASSWORD_FILE)
    if(${var}_PATH)
      cmake_path(IS_PREFIX stelvik_tree "${${var}_PATH}" NORMALIZE inside)
      if(inside)
        message(FATAL_ERROR "${var} lies inside the source tree "
          "(${${var}_PATH}): keep the key and its password outside it")
      endif()
    endif()
  endforeach()
  find_program(STELVIK_OSSLSIGNCODE osslsigncode REQUIRED)
  set(STELVIK_SIGN_COMMAND ${STELVIK_SIGN_SCRIPT}
    -tool ${STELVIK_OSSLSIGNCODE}
    -certs ${STELVIK_SIGN_CERT_PATH} -key ${STELVIK_SIGN_KEY_PATH})
  if(STELVIK_SIGN_KEY_PASSWORD_FILE_PATH)
    list(APPEND STELVIK_SIGN_COMMAND
      -readpass ${STELVIK_SIGN_KEY_PASSWORD_FILE_PATH})
  endif()
  message(STATUS "Signing built files with ${STELVIK_SIGN_CERT_PATH}")
else()
  set(STELVIK_SIGN_COMMAND "")
endif()

# stelvik_sign(TARGET <target>)
#   Signs the target's file in place after each link (a POST_BUILD step).
# stelvik_sign(COMMANDS <variable> FILE <path>)
#   Sets <variable> to the arguments "COMMAND ..." that sign <path> in place,
#   for the end of the add_custom_command that makes it (with VERBATIM):
#     stelvik_sign(COMMANDS sign FILE ${out})
#     add_custom_command(OUTPUT ${out} COMMAND maker ... ${sign} VERBATIM)
# Both do nothing when the build does not sign (no STELVIK_SIGN_CERT). A
# failed signature fails the step and leaves the unsigned file in place.
function(stelvik_sign)
  cmake_parse_arguments(arg "" "TARGET;COMMANDS;FILE" "" ${ARGN})
  if(arg_TARGET AND NOT arg_COMMANDS AND NOT arg_FILE)
    if(STELVIK_SIGN_COMMAND)
      add_custom_command(TARGET ${arg_TARGET} POST_BUILD
        COMMAND ${STELVIK_SIGN_COMMAND} $<TARGET_FILE:${arg_TARGET}>
        COMMENT "Signing $<TARGET_FILE_NAME:${arg_TARGET}>"
        VERBATIM)
    endif()
  elseif(arg_COMMANDS AND arg_FILE AND NOT arg_TARGET)
    if(STELVIK_SIGN_COMMAND)
      set(${arg_COMMANDS} COMMAND ${STELVIK_SIGN_COMMAND} ${arg_FILE} PARENT_SCOPE)
    else()
      set(${arg_COMMANDS} "" PARENT_SCOPE)
    endif()
  else()
    message(FATAL_ERROR
      "stelvik_sign: use TARGET <target>, or COMMANDS <variable> FILE <path>")
  endif()
endfunction()
