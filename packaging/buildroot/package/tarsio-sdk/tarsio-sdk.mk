################################################################################
#
# tarsio-sdk
#
################################################################################

TARSIO_SDK_VERSION = v4.1.0
TARSIO_SDK_SITE = https://example.com/tarsio-sdk.git
TARSIO_SDK_SITE_METHOD = git
TARSIO_SDK_LICENSE = Apache-2.0
TARSIO_SDK_LICENSE_FILES = LICENSE
TARSIO_SDK_INSTALL_STAGING = YES
TARSIO_SDK_DEPENDENCIES = mbedtls libnghttp2 cjson ca-certificates host-pkgconf

TARSIO_SDK_CA_CERT_FILE = $(call qstrip,$(BR2_PACKAGE_TARSIO_SDK_CA_CERT_FILE))
ifeq ($(TARSIO_SDK_CA_CERT_FILE),)
TARSIO_SDK_CA_CERT_FILE = $(TARGET_DIR)/usr/share/ca-certificates/mozilla/GlobalSign_Root_CA.crt
endif

# cmake-package already passes -DBUILD_TESTING=OFF, which keeps the tests
# (and GoogleTest) out; the demo program is not wanted on the target.
TARSIO_SDK_CONF_OPTS = \
	-DTARSIO_BUILD_SAMPLES=OFF \
	-DTARSIO_CA_CERT_FILE=$(TARSIO_SDK_CA_CERT_FILE)

$(eval $(cmake-package))
