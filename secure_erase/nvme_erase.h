// NVMe secure erase: every namespace behind the NVMe pass-thru controllers is formatted with
// a user-data erase and, where the controller supports it, a cryptographic erase.
#pragma once

#include "common/uefi/protocols/nvm_express_pass_thru.h"
#include "secure_erase/secure_erase_internal.h"

#define NVME_IDENTIFY_CONTROLLER_SIZE 4096u
#define NVME_ADMIN_IDENTIFY 0x06
#define NVME_ADMIN_FORMAT_NVM 0x80
#define NVME_IDENTIFY_CNS_CONTROLLER 1u
#define NVME_IDENTIFY_TIMEOUT 50000000ull   // 5 s in 100 ns units
#define NVME_FORMAT_TIMEOUT 36000000000ull  // 1 hour
#define NVME_FORMAT_SES_SHIFT 9u

// Identify Controller fields used.
#define NVME_IDENTIFY_OACS_OFFSET 256u
#define NVME_OACS_FORMAT_NVM (1u << 1)
#define NVME_IDENTIFY_FNA_OFFSET 524u
#define NVME_FNA_CRYPTO_ERASE (1u << 2)

#define NVME_SES_USER_DATA_ERASE 1u
#define NVME_SES_CRYPTOGRAPHIC_ERASE 2u

// Erase methods: none, the user-data erase only, the user-data erase then the cryptographic one.
#define NVME_ERASE_METHOD_NONE 0u
#define NVME_ERASE_METHOD_USER_DATA 1u
#define NVME_ERASE_METHOD_USER_DATA_AND_CRYPTO 2u

// Buffer holds NVME_IDENTIFY_CONTROLLER_SIZE bytes.
[[nodiscard]] EFI_STATUS NvmeIdentifyController(IN EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru, IN UINT32 NamespaceId,
                                                OUT UINT8 *Buffer);
[[nodiscard]] EFI_STATUS NvmeFormatNvm(IN EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru, IN UINT32 NamespaceId,
                                       IN UINT32 Ses);
// The method for a controller with this PCI identity and Identify Controller data.
UINT32 NvmeEraseMethod(IN UINT16 VendorId, IN UINT16 DeviceId, IN UINT16 SubsystemVendorId, IN UINT16 SubsystemId,
                       IN CONST UINT8 *IdentifyController);
