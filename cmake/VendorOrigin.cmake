# The configure-time check of VELTRANE_VENDOR_ORIGIN; the tool refuses the same
# origins (isUsableOrigin in discovery/vendors/vendor_origin.h).

# veltrane_vendor_origin_problem(<origin> <out>): sets <out> to why the origin
# cannot work, or to the empty text when it can.
function(veltrane_vendor_origin_problem origin out)
  set(problem "")
  if(NOT origin MATCHES "^https://[^/?#\" ]+/([^?#\" ]*/)?$")
    set(problem "must be an https:// address whose path ends in \"/\", without query or fragment")
  else()
    string(REGEX MATCH "^https://([^/]+)(/.*)$" whole "${origin}")
    set(authority "${CMAKE_MATCH_1}")
    set(path "${CMAKE_MATCH_2}")
    # Dot segments, also percent-encoded: "." "..".
    set(dot "(\\.|%2[eE])")
    if(authority MATCHES "[A-Z]")
      set(problem "must name its host in lower case (the registry's banner does)")
    elseif(path MATCHES "/${dot}${dot}?/")
      set(problem "must not have \".\" or \"..\" path segments (the download library removes them)")
    endif()
  endif()
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()
