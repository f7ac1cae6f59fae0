#pragma once
// What the nodes keep in Redis: the key and channel names and the Lua scripts that change them
// in one step. Every node of a service must agree on these.

#include <QByteArray>
#include <QString>

namespace tarvelo::server::bus {

inline const QByteArray presenceChannel = "tarvelo:presence";
inline const QByteArray onlineSet = "tarvelo:online"; // address -> the latest lease expiry of its devices

inline QByteArray presenceKey(const QString& address)
{
    return "tarvelo:devices:" + address.toUtf8();
}

inline QByteArray nodeChannel(const QString& node)
{
    return "tarvelo:node:" + node.toUtf8();
}

// A device comes online: its entry with a lease; the first device of the address announces it.
inline const QByteArray attachScript = R"(
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', ARGV[1])
local before = redis.call('ZCARD', KEYS[1])
redis.call('ZADD', KEYS[1], ARGV[2], ARGV[3])
redis.call('PEXPIRE', KEYS[1], ARGV[4])
redis.call('ZADD', KEYS[2], 'GT', ARGV[2], ARGV[5])
if before == 0 then redis.call('PUBLISH', ARGV[6], '+' .. ARGV[5]) end
return before)";

// A device leaves; the last device of the address announces that.
inline const QByteArray detachScript = R"(
local removed = redis.call('ZREM', KEYS[1], ARGV[2])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', ARGV[1])
if removed == 1 and redis.call('ZCARD', KEYS[1]) == 0 and redis.call('ZREM', KEYS[2], ARGV[3]) == 1 then
  redis.call('PUBLISH', ARGV[4], '-' .. ARGV[3])
end
return removed)";

// Addresses whose every lease ran out (their node died): gone, announced once by whichever
// node gets there first.
inline const QByteArray sweepScript = R"(
local gone = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', ARGV[1], 'LIMIT', 0, 500)
for _, address in ipairs(gone) do
  local key = ARGV[2] .. address
  redis.call('ZREMRANGEBYSCORE', key, '-inf', ARGV[1])
  if redis.call('ZCARD', key) == 0 then
    if redis.call('ZREM', KEYS[1], address) == 1 then redis.call('PUBLISH', ARGV[3], '-' .. address) end
  else
    redis.call('ZADD', KEYS[1], redis.call('ZRANGE', key, -1, -1, 'WITHSCORES')[2], address)
  end
end
return #gone)";

// A delivery to the other nodes that hold a device of the address, in one step: the frame is
// published once on each such node's channel; returns how many nodes took it (and will answer).
inline const QByteArray deliverScript = R"(
local nodes, published = {}, 0
for _, member in ipairs(redis.call('ZRANGEBYSCORE', KEYS[1], ARGV[1], '+inf')) do
  local node = string.match(member, '^[^/]+')
  if node ~= ARGV[2] and not nodes[node] then
    nodes[node] = true
    if redis.call('PUBLISH', ARGV[3] .. node, ARGV[4]) > 0 then published = published + 1 end
  end
end
return published)";

// Which of the addresses have a device with a running lease (1-based positions).
inline const QByteArray onlineScript = R"(
local out = {}
for i, key in ipairs(KEYS) do
  if redis.call('ZCOUNT', key, ARGV[1], '+inf') > 0 then table.insert(out, i) end
end
return out)";

// The hourly lookup budget as a token bucket: full at first, refilled over the hour.
inline const QByteArray budgetScript = R"(
local now, capacity, count = tonumber(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[3])
local tokens, at = tonumber(redis.call('HGET', KEYS[1], 'tokens')), tonumber(redis.call('HGET', KEYS[1], 'at'))
if not tokens or not at then tokens = capacity else tokens = math.min(capacity, tokens + (now - at) * capacity / 3600000) end
local taken = 0
if tokens >= count then tokens = tokens - count; taken = 1 end
redis.call('HSET', KEYS[1], 'tokens', tostring(tokens), 'at', ARGV[1])
redis.call('PEXPIRE', KEYS[1], 3600000)
return taken)";

// Kept frames go to exactly one node: read and removed in one step.
inline const QByteArray takeHeldScript = R"(
local items = redis.call('LRANGE', KEYS[1], 0, -1)
redis.call('DEL', KEYS[1])
return items)";

inline QByteArray budgetKey(const QString& address)
{
    return "tarvelo:lookup-budget:" + address.toUtf8();
}

inline QByteArray heldKey(const QString& address)
{
    return "tarvelo:held:" + address.toUtf8();
}


// Addresses whose presence one reconciling script asks about.
inline constexpr qsizetype reconcileBatch = 1000;

} // namespace tarvelo::server::bus
