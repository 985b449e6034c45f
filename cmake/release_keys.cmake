# The configure-time check of ZV_RELEASE_KEYS. A key that is not one would
# leave the launcher refusing every release, and a weak one (a point of small
# order, or a value no canonical encoding spells) would let a signature made
# without any private key pass: either stops the configure, as does a list
# separated by anything but commas (CMake would read "A;B" as two keys, the
# launcher as one that is none).
# Included by the top CMakeLists.txt; also runs alone:
#   cmake -DZV_RELEASE_KEYS=... -P cmake/release_keys.cmake

set(_zv_base64 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")

# The 32 bytes of a checked 44-character key, as 64 lower-case hex digits.
function(_zv_key_hex key out)
  set(bits 0)
  set(held 0)
  set(hex "")
  foreach(i RANGE 0 42)
    string(SUBSTRING "${key}" ${i} 1 ch)
    string(FIND "${_zv_base64}" "${ch}" value)
    math(EXPR bits "(${bits} << 6) | ${value}")
    math(EXPR held "${held} + 6")
    if(held GREATER_EQUAL 8)
      math(EXPR held "${held} - 8")
      math(EXPR byte "((${bits} >> ${held}) & 255) + 256" OUTPUT_FORMAT HEXADECIMAL)
      string(SUBSTRING "${byte}" 3 2 byte)  # 0x1NN: the two digits
      string(APPEND hex "${byte}")
      math(EXPR bits "${bits} & ((1 << ${held}) - 1)")
    endif()
  endforeach()
  string(TOLOWER "${hex}" hex)
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

function(zv_check_release_keys keys)
  if(keys MATCHES "[^A-Za-z0-9+/=, ]")
    message(FATAL_ERROR "ZV_RELEASE_KEYS: keys are separated by commas, nothing else: '${keys}'")
  endif()
  string(REPLACE "," ";" list "${keys}")
  foreach(key IN LISTS list)
    string(STRIP "${key}" key)
    # 32 bytes: 43 characters, the last with its two low bits clear, and "=".
    string(LENGTH "${key}" key_length)
    if(NOT key_length EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
      message(FATAL_ERROR "ZV_RELEASE_KEYS: not a base64 Ed25519 public key: '${key}'")
    endif()
    _zv_key_hex("${key}" hex)
    # y, little-endian, without the sign bit of x (the top bit of the last byte).
    string(SUBSTRING "${hex}" 0 62 head)
    string(SUBSTRING "${hex}" 62 2 last)
    math(EXPR last "(0x${last} & 127) + 256" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${last}" 3 2 last)
    string(TOLOWER "${head}${last}" y)
    # The y of the eight points of small order: 0 (order 4), 1 (the identity),
    # p - 1 (order 2) and the two of order 8.
    set(small
      "0000000000000000000000000000000000000000000000000000000000000000"
      "0100000000000000000000000000000000000000000000000000000000000000"
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05")
    list(FIND small "${y}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "ZV_RELEASE_KEYS: a point of small order, which signs anything without a private key: '${key}'")
    endif()
    # y >= p = 2^255 - 19: no canonical encoding spells it.
    if(y MATCHES "^(e[d-f]|f[0-9a-f])(ff)+7f$")
      message(FATAL_ERROR "ZV_RELEASE_KEYS: not a canonical Ed25519 public key (y >= 2^255 - 19): '${key}'")
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  zv_check_release_keys("${ZV_RELEASE_KEYS}")
endif()
