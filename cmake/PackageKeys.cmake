# The public keys whose package signatures the package installer trusts.
#
# KORVANE_PACKAGE_PUBLIC_KEYS names one or more PEM files of Ed25519 public
# keys (a maker's release keys). Without it the updater trusts a development
# key pair that configure makes once inside the build folder. The development
# pair is made in every build folder all the same, because the tests, the demo
# and the whole-program catalogs sign with it; its private half stays in the
# build folder and is never installed.
#
# The trusted keys end up in one carried file, "package-keys.pem", next to the
# helper; blessing copies it into the helper's root-owned home.
set(KORVANE_PACKAGE_PUBLIC_KEYS "" CACHE STRING
  "PEM files with the Ed25519 public keys whose package signatures root trusts")
# The key set's serial number, written into the carried file as its first
# line. Raise it whenever the set changes: a blessing never replaces an
# installed set with one of a lower serial, so an older updater cannot bring
# back a key that a newer set retired.
set(KORVANE_PACKAGE_KEYS_SERIAL "1" CACHE STRING
  "Serial number of the trusted key set; raise it with every change of the keys")
if(NOT KORVANE_PACKAGE_KEYS_SERIAL MATCHES "^[1-9][0-9]*$" OR
   KORVANE_PACKAGE_KEYS_SERIAL MATCHES "^[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]")
  message(FATAL_ERROR "KORVANE_PACKAGE_KEYS_SERIAL must be a positive number of at most 18 digits")
endif()

find_program(KORVANE_OPENSSL_PROGRAM openssl REQUIRED)

set(KORVANE_SIGNING_DIR ${PROJECT_BINARY_DIR}/package-signing)
set(KORVANE_DEVELOPMENT_PRIVATE_KEY ${KORVANE_SIGNING_DIR}/development-private.pem)
set(KORVANE_DEVELOPMENT_PUBLIC_KEY ${KORVANE_SIGNING_DIR}/development-public.pem)
set(KORVANE_PACKAGE_KEYS_FILE ${PROJECT_BINARY_DIR}/libexec/korvane/package-keys.pem)

function(korvane_run_openssl)
  execute_process(COMMAND ${KORVANE_OPENSSL_PROGRAM} ${ARGN}
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${error}")
  endif()
endfunction()

if(NOT EXISTS ${KORVANE_DEVELOPMENT_PRIVATE_KEY})
  file(MAKE_DIRECTORY ${KORVANE_SIGNING_DIR})
  file(CHMOD ${KORVANE_SIGNING_DIR} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  korvane_run_openssl(genpkey -algorithm ed25519 -out ${KORVANE_DEVELOPMENT_PRIVATE_KEY})
  file(CHMOD ${KORVANE_DEVELOPMENT_PRIVATE_KEY} PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
if(NOT EXISTS ${KORVANE_DEVELOPMENT_PUBLIC_KEY})
  korvane_run_openssl(pkey -in ${KORVANE_DEVELOPMENT_PRIVATE_KEY} -pubout
    -out ${KORVANE_DEVELOPMENT_PUBLIC_KEY})
endif()

set(trusted_key_files ${KORVANE_PACKAGE_PUBLIC_KEYS})
if(trusted_key_files)
  message(STATUS "Package signatures: trusting the keys in ${KORVANE_PACKAGE_PUBLIC_KEYS}")
else()
  set(trusted_key_files ${KORVANE_DEVELOPMENT_PUBLIC_KEY})
  message(STATUS "Package signatures: no KORVANE_PACKAGE_PUBLIC_KEYS given, so the updater "
    "trusts the development key made in this build folder (private half: "
    "${KORVANE_DEVELOPMENT_PRIVATE_KEY}, never installed). Do not ship this build.")
endif()

set(trusted_keys "Korvane-Key-Serial: ${KORVANE_PACKAGE_KEYS_SERIAL}\n")
foreach(key_file IN LISTS trusted_key_files)
  if(NOT IS_ABSOLUTE ${key_file})
    set(key_file ${PROJECT_SOURCE_DIR}/${key_file})
  endif()
  if(NOT EXISTS ${key_file})
    message(FATAL_ERROR "KORVANE_PACKAGE_PUBLIC_KEYS: no such file ${key_file}")
  endif()
  file(READ ${key_file} text)
  if(text MATCHES "PRIVATE KEY")
    message(FATAL_ERROR "KORVANE_PACKAGE_PUBLIC_KEYS: ${key_file} holds a private key")
  endif()
  if(NOT text MATCHES "-----BEGIN PUBLIC KEY-----")
    message(FATAL_ERROR "KORVANE_PACKAGE_PUBLIC_KEYS: ${key_file} holds no PEM public key")
  endif()
  string(APPEND trusted_keys "${text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${key_file})
endforeach()

# Written through a comparison so that an unchanged key set touches nothing.
file(WRITE ${KORVANE_SIGNING_DIR}/package-keys.pem.new "${trusted_keys}")
configure_file(${KORVANE_SIGNING_DIR}/package-keys.pem.new ${KORVANE_PACKAGE_KEYS_FILE} COPYONLY)
install(FILES ${KORVANE_PACKAGE_KEYS_FILE} DESTINATION libexec/korvane)
