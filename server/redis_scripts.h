#pragma once
// What the nodes keep in Redis: the key and channel names and the Lua scripts that change them
// in one step. Every node of a service must agree on these.

#include "redis_connection.h"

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

inline const QByteArray nodesSet = "tarvelo:nodes"; // node -> the expiry of its own lease

// The addresses a node holds devices of, read by a node that (re)joins; its lease runs out with
// the node's.
inline QByteArray holdsKey(const QString& node)
{
    return "tarvelo:holds:" + node.toUtf8();
}

// What the presence channel carries besides "+address" and "-address": a node holds the first
// device of an address ("h+node address"), lets its last one go ("h-node address"), or starts
// its list anew ("h0node") after it was away.
inline QByteArray holdsMessage(char sign, const QString& node, const QString& address)
{
    return QByteArray("h") + sign + node.toUtf8() + ' ' + address.toUtf8();
}

// A device comes online: its entry with a lease; the first device of the address announces it,
// and the first on its node tells the other nodes to send the address's frames there too.
inline const RedisScript attachScript(R"(
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', ARGV[1])
local before = redis.call('ZCARD', KEYS[1])
redis.call('ZADD', KEYS[1], ARGV[2], ARGV[3])
redis.call('PEXPIRE', KEYS[1], ARGV[4])
redis.call('ZADD', KEYS[2], 'GT', ARGV[2], ARGV[5])
if before == 0 then redis.call('PUBLISH', ARGV[6], '+' .. ARGV[5]) end
if redis.call('SADD', KEYS[3], ARGV[5]) == 1 then redis.call('PUBLISH', ARGV[6], ARGV[7]) end
redis.call('PEXPIRE', KEYS[3], ARGV[4])
return before)");

// A device leaves; the last device of the address announces that; the last on its node (when
// ARGV[5] is given) takes the node off the address.
inline const RedisScript detachScript(R"(
local removed = redis.call('ZREM', KEYS[1], ARGV[2])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', ARGV[1])
if removed == 1 and redis.call('ZCARD', KEYS[1]) == 0 and redis.call('ZREM', KEYS[2], ARGV[3]) == 1 then
  redis.call('PUBLISH', ARGV[4], '-' .. ARGV[3])
end
if ARGV[5] and redis.call('SREM', KEYS[3], ARGV[3]) == 1 then redis.call('PUBLISH', ARGV[4], ARGV[5]) end
return removed)");

// Addresses whose every lease ran out (their node died): gone, announced once by whichever
// node gets there first. Nodes whose own lease ran out are forgotten.
inline const RedisScript sweepScript(R"(
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', ARGV[1])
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
return #gone)");

// Every other living node with the addresses it holds: node, list, node, list, ...
inline const RedisScript holdersScript(R"(
local out = {}
for _, node in ipairs(redis.call('ZRANGEBYSCORE', KEYS[1], ARGV[1], '+inf')) do
  if node ~= ARGV[2] then
    table.insert(out, node)
    table.insert(out, redis.call('SMEMBERS', ARGV[3] .. node))
  end
end
return out)");

// Which of the addresses have a device with a running lease (1-based positions).
inline const RedisScript onlineScript(R"(
local out = {}
for i, key in ipairs(KEYS) do
  if redis.call('ZCOUNT', key, ARGV[1], '+inf') > 0 then table.insert(out, i) end
end
return out)");

// The hourly lookup budget as a token bucket: full at first, refilled over the hour.
inline const RedisScript budgetScript(R"(
local now, capacity, count = tonumber(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[3])
local tokens, at = tonumber(redis.call('HGET', KEYS[1], 'tokens')), tonumber(redis.call('HGET', KEYS[1], 'at'))
if not tokens or not at then tokens = capacity else tokens = math.min(capacity, tokens + (now - at) * capacity / 3600000) end
local taken = 0
if tokens >= count then tokens = tokens - count; taken = 1 end
redis.call('HSET', KEYS[1], 'tokens', tostring(tokens), 'at', ARGV[1])
redis.call('PEXPIRE', KEYS[1], 3600000)
return taken)");

// Kept frames go to exactly one node: read and removed in one step.
inline const RedisScript takeHeldScript(R"(
local items = redis.call('LRANGE', KEYS[1], 0, -1)
redis.call('DEL', KEYS[1])
return items)");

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
