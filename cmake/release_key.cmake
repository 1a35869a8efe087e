# The release key's build setting: empty (no key: the build accepts no update), or the
# standard Base64 of a raw 32-byte Ed25519 public key, 44 characters ending in "=" whose
# last character before it carries no stray bits. Anything else stops the configuration,
# so that no build trusts a key it could never verify with.
function(orvanta_check_release_key key)
  if(key STREQUAL "")
    return()
  endif()
  string(LENGTH "${key}" _len)
  if(NOT _len EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
    message(FATAL_ERROR "ORVANTA_RELEASE_PUBLIC_KEY is not an Ed25519 public key (44 characters of standard "
                        "Base64, as `sign_update new-key` prints it): '${key}'")
  endif()
endfunction()
