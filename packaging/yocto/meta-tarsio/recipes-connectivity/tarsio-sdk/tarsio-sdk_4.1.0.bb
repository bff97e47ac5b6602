SUMMARY = "Device SDK of face-recognition access terminals"
DESCRIPTION = "Cloud connection (MQTT over TLS, HTTP/2 uploads) and face-library \
sync for access terminals: a static library, its public headers, a CMake \
package and a pkg-config file."
HOMEPAGE = "https://example.com/tarsio-sdk"
SECTION = "libs"
LICENSE = "Apache-2.0"
LIC_FILES_CHKSUM = "file://LICENSE;md5=3b83ef96387f14655fc854ddc3c6bd57"

# The release commit of this version (the file name's PV); the tag is checked
# against it by bitbake versions that know the parameter.
SRC_URI = "git://example.com/tarsio-sdk.git;protocol=https;branch=main;tag=v${PV}"
SRCREV = "24eafdedf5ba8a319563a3d563bd9e08d9d21c1c"
S = "${WORKDIR}/git"

DEPENDS = "mbedtls nghttp2 cjson ca-certificates"

inherit cmake pkgconfig

# PEM file whose certificate becomes the SDK's built-in root CA. Set it to a
# file of your own layer for another cloud (bbappend: SRC_URI += "file://ca.pem"
# and TARSIO_CA_CERT = "${WORKDIR}/ca.pem").
TARSIO_CA_CERT ?= "${RECIPE_SYSROOT}${datadir}/ca-certificates/mozilla/GlobalSign_Root_CA.crt"

# Tests stay off by themselves in a cross build without an emulator; the demo
# program is not wanted in an image.
EXTRA_OECMAKE = "\
    -DTARSIO_BUILD_SAMPLES=OFF \
    -DTARSIO_CA_CERT_FILE=${TARSIO_CA_CERT} \
"

# A static library only: the archive goes to ${PN}-staticdev, the headers, the
# CMake package and tarsio-sdk.pc to ${PN}-dev, the licence to ${PN}-doc; the
# main package stays empty but must exist for ${PN}-dev to depend on.
ALLOW_EMPTY:${PN} = "1"
