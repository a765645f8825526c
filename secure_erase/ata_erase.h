// ATA security erase: every drive behind the ATA pass-thru controllers is erased with
// SECURITY ERASE PREPARE and an enhanced SECURITY ERASE UNIT under its master password.
#pragma once

#include "common/uefi/protocols/ata_pass_thru.h"
#include "secure_erase/secure_erase_internal.h"

#define ATA_IDENTIFY_SIZE 512u
#define ATA_SECURITY_BLOCK_SIZE 512u
#define ATA_SECURITY_PASSWORD_SIZE 32u

#define ATA_CMD_IDENTIFY_DEVICE 0xEC
#define ATA_CMD_IDENTIFY_PACKET_DEVICE 0xA1
#define ATA_CMD_SECURITY_SET_PASSWORD 0xF1
#define ATA_CMD_SECURITY_UNLOCK 0xF2
#define ATA_CMD_SECURITY_ERASE_PREPARE 0xF3
#define ATA_CMD_SECURITY_ERASE_UNIT 0xF4
#define ATA_CMD_SECURITY_DISABLE_PASSWORD 0xF6

// Control words of the security data block.
#define ATA_SECURITY_CONTROL_MASTER 0x0001
#define ATA_SECURITY_CONTROL_ENHANCED_ERASE 0x0002
#define ATA_SECURITY_CONTROL_CAPABILITY_MAXIMUM 0x0100

// Timeouts in 100 ns units.
#define ATA_COMMAND_TIMEOUT 30000000ull
#define ATA_PASSWORD_TIMEOUT 50000000ull
#define ATA_ERASE_UNIT_TIMEOUT_PER_UNIT 1200000000ull  // 2 minutes

// IDENTIFY DEVICE words.
#define ATA_IDENTIFY_WORD_GENERAL 0
#define ATA_IDENTIFY_WORD_ENHANCED_ERASE_TIME 90
#define ATA_IDENTIFY_WORD_SECURITY_STATUS 128
#define ATA_IDENTIFY_GENERAL_ATAPI (1u << 15)
#define ATA_SECURITY_STATUS_ENABLED (1u << 1)
#define ATA_SECURITY_STATUS_COUNT_EXPIRED (1u << 4)

// Attempts on one drive whose password may be right but whose erase keeps failing: a drive
// whose attempt counter never expires (frozen, faulty) must not hold the run for ever.
#define ATA_PASSWORD_ATTEMPT_LIMIT 5u

// Command operations: one blocking PassThru each; they return its status.
[[nodiscard]] EFI_STATUS AtaIdentify(IN EFI_ATA_PASS_THRU_PROTOCOL *PassThru, IN UINT16 Port,
                                     IN UINT16 PortMultiplierPort, OUT UINT8 *Buffer);
[[nodiscard]] EFI_STATUS AtaIdentifyPacket(IN EFI_ATA_PASS_THRU_PROTOCOL *PassThru, IN UINT16 Port,
                                           IN UINT16 PortMultiplierPort, OUT UINT8 *Buffer);
// Password: 32 bytes are sent whole (the caller keeps them zero after the characters).
[[nodiscard]] EFI_STATUS AtaSecurityUnlock(IN EFI_ATA_PASS_THRU_PROTOCOL *PassThru, IN UINT16 Port,
                                           IN UINT16 PortMultiplierPort, IN CONST UINT8 *Password);
[[nodiscard]] EFI_STATUS AtaSecurityErasePrepare(IN EFI_ATA_PASS_THRU_PROTOCOL *PassThru, IN UINT16 Port,
                                                 IN UINT16 PortMultiplierPort);
[[nodiscard]] EFI_STATUS AtaSecurityEraseUnit(IN EFI_ATA_PASS_THRU_PROTOCOL *PassThru, IN UINT16 Port,
                                              IN UINT16 PortMultiplierPort, IN CONST UINT8 *Password,
                                              IN UINT64 Timeout);
[[nodiscard]] EFI_STATUS AtaSecuritySetPassword(IN EFI_ATA_PASS_THRU_PROTOCOL *PassThru, IN UINT16 Port,
                                                IN UINT16 PortMultiplierPort, IN CONST UINT8 *Password);
[[nodiscard]] EFI_STATUS AtaSecurityDisablePassword(IN EFI_ATA_PASS_THRU_PROTOCOL *PassThru, IN UINT16 Port,
                                                    IN UINT16 PortMultiplierPort, IN CONST UINT8 *Password);

// The SECURITY ERASE UNIT timeout an IDENTIFY block asks for: its enhanced erase time in
// 100 ns units, 0 (no limit) when the drive gives none or only says "longer than the field".
UINT64 AtaEraseUnitTimeout(IN CONST UINT8 *Identify);

// PREPARE, ERASE UNIT with Password, IDENTIFY again into Identify; EFI_DEVICE_ERROR when the
// drive still reports security enabled afterwards.
[[nodiscard]] EFI_STATUS AtaEraseWithPassword(IN EFI_ATA_PASS_THRU_PROTOCOL *PassThru, IN UINT16 Port,
                                              IN UINT16 PortMultiplierPort, IN OUT UINT8 *Identify,
                                              IN CONST UINT8 *Password);
