// The macOS Keychain through the Security framework directly, because the item must be
// readable after the first unlock, bound to this device and never synchronised, and QtKeychain
// has no way to ask for that. Built instead of keychain_storage.cpp on macOS.
#include "data/keychain_storage.h"

#import <Foundation/Foundation.h>
#import <Security/Security.h>

namespace tarvelo {

namespace {

NSMutableDictionary* itemQuery(const QString& service, const QString& key)
{
    return [@{
        (__bridge id)kSecClass : (__bridge id)kSecClassGenericPassword,
        (__bridge id)kSecAttrService : service.toNSString(),
        (__bridge id)kSecAttrAccount : key.toNSString(),
        (__bridge id)kSecAttrSynchronizable : @NO,
        (__bridge id)kSecUseDataProtectionKeychain : @YES,
    } mutableCopy];
}

[[noreturn]] void fail(OSStatus status)
{
    CFStringRef text = SecCopyErrorMessageString(status, nullptr);
    const QString message = text ? QString::fromCFString(text) : QString::number(status);
    if (text)
        CFRelease(text);
    throw SecureStorageError("Хранилище ключей недоступно: " + message.toStdString());
}

} // namespace

QCoro::Task<std::optional<QString>> KeychainStorage::read(const QString& key)
{
    std::optional<QString> value;
    @autoreleasepool {
        NSMutableDictionary* query = itemQuery(_service, key);
        query[(__bridge id)kSecReturnData] = @YES;
        query[(__bridge id)kSecMatchLimit] = (__bridge id)kSecMatchLimitOne;
        CFTypeRef result = nullptr;
        const OSStatus status = SecItemCopyMatching((__bridge CFDictionaryRef)query, &result);
        if (status != errSecSuccess && status != errSecItemNotFound)
            fail(status);
        if (status == errSecSuccess) {
            NSData* data = (__bridge_transfer NSData*)result;
            value = QString::fromUtf8(static_cast<const char*>(data.bytes), qsizetype(data.length));
        }
    }
    co_return value;
}

QCoro::Task<void> KeychainStorage::write(const QString& key, const QString& value)
{
    @autoreleasepool {
        const QByteArray utf8 = value.toUtf8();
        NSData* data = [NSData dataWithBytes:utf8.constData() length:NSUInteger(utf8.size())];
        NSMutableDictionary* query = itemQuery(_service, key);
        NSDictionary* update = @{
            (__bridge id)kSecValueData : data,
            (__bridge id)kSecAttrAccessible : (__bridge id)kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly,
        };
        OSStatus status = SecItemUpdate((__bridge CFDictionaryRef)query, (__bridge CFDictionaryRef)update);
        if (status == errSecItemNotFound) {
            [query addEntriesFromDictionary:update];
            status = SecItemAdd((__bridge CFDictionaryRef)query, nullptr);
        }
        if (status != errSecSuccess)
            fail(status);
    }
    co_return;
}

} // namespace tarvelo
