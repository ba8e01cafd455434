#include "common/schemaconfig/ruleconfig.h"

#include <QQmlEngine>
#include <QStringList>

namespace vrk::schemaconfig::detail {
namespace {

// What one check's rules convert from: held by the engine as an opaque
// value, so an object a rule keeps reads its own check's entries for as
// long as it is kept, and the collection frees it with the last of them.
struct Snapshot
{
    QVariantMap config;
};

} // namespace
} // namespace vrk::schemaconfig::detail

Q_DECLARE_METATYPE(vrk::schemaconfig::detail::Snapshot)

namespace vrk::schemaconfig::detail {
namespace {

// Each entry starts as a getter that converts it and turns itself into the
// plain property a whole conversion would have made; writing it first does
// the same without converting. Anything that looks at or changes what a
// property is (its descriptor, freeze, seal, definitions) converts first,
// through the builtins replaced below, so a rule never meets a getter.
// A proxy would not do: this engine's freeze and seal pass over its traps,
// and Object.prototype.toString tells it from a plain object. Everything
// used here is taken before any rule runs: a rule that replaces a builtin
// changes nothing here.
const char kMake[] = R"((function () {
    'use strict';
    var O = Object, R = Reflect;
    var define = O.defineProperty, describe = O.getOwnPropertyDescriptor, create = O.create;
    var apply = R.apply, isExtensible = R.isExtensible, ownKeys = R.ownKeys;
    var hasOwn = O.prototype.hasOwnProperty;
    var toText = String;
    // Marks the getters made below. A rule never holds one (whatever would
    // hand it one converts first), so nothing else carries the mark. The
    // engine's weak maps and sets are not used: they crash once the
    // collector drops an entry.
    var mark = Symbol('entry');
    var marked = create(null);
    marked.value = true;

    function data(value) {
        var d = create(null);
        d.value = value;
        d.writable = true;
        d.enumerable = true;
        d.configurable = true;
        return d;
    }
    function propertyKey(p) {
        return typeof p === 'symbol' ? p : toText(p);
    }
    function isObject(o) {
        return o !== null && (typeof o === 'object' || typeof o === 'function');
    }
    // Only an entry's own getter still in place: a rule may have deleted or
    // replaced the entry since.
    function convert(o, p) {
        var d = describe(o, p);
        if (d !== undefined && typeof d.get === 'function' && apply(hasOwn, d.get, [mark]))
            apply(d.get, o, []);
    }
    function convertAll(o) {
        var keys = ownKeys(o);
        for (var i = 0; i < keys.length; ++i)
            convert(o, keys[i]);
    }

    function replace(holder, name, makeWrapper) {
        var original = holder[name];
        var wrapper = makeWrapper(original);
        define(wrapper, 'length', describe(original, 'length'));
        define(wrapper, 'name', describe(original, 'name'));
        var d = describe(holder, name);
        d.value = wrapper;
        define(holder, name, d);
    }
    // One entry converted first.
    function byKey(holder, name) {
        replace(holder, name, function (original) {
            return ({ f(o, p, attributes) {
                if (isObject(o)) {
                    p = propertyKey(p);
                    convert(o, p);
                }
                return apply(original, holder, [o, p, attributes]);
            } }).f;
        });
    }
    // Every entry converted first.
    function whole(holder, name) {
        replace(holder, name, function (original) {
            return ({ f(o) {
                if (isObject(o))
                    convertAll(o);
                return apply(original, holder, arguments);
            } }).f;
        });
    }
    // The entry named on the object it is called on converted first.
    function onThis(holder, name) {
        replace(holder, name, function (original) {
            return ({ f(p, fn) {
                if (isObject(this)) {
                    p = propertyKey(p);
                    convert(this, p);
                }
                return apply(original, this, [p, fn]);
            } }).f;
        });
    }
    byKey(O, 'getOwnPropertyDescriptor');
    byKey(O, 'defineProperty');
    byKey(R, 'getOwnPropertyDescriptor');
    byKey(R, 'defineProperty');
    whole(O, 'getOwnPropertyDescriptors');
    whole(O, 'defineProperties');
    whole(O, 'freeze');
    whole(O, 'seal');
    onThis(O.prototype, '__defineGetter__');
    onThis(O.prototype, '__defineSetter__');

    return function (source, snapshot, keys) {
        var config = {};
        function lazy(key) {
            function settle(value) {
                define(config, key, data(value));
                return value;
            }
            var get = function () { return settle(source.entry(snapshot, key)); };
            define(get, mark, marked);
            var accessor = create(null);
            accessor.enumerable = true;
            accessor.configurable = true;
            accessor.get = get;
            accessor.set = function (value) {
                if (this === config) {
                    settle(value);
                    return;
                }
                if (this === null || (typeof this !== 'object' && typeof this !== 'function'))
                    return;
                // Written through an object that inherits from config:
                // the writer gets a property of its own, as with a plain
                // inherited property.
                var own = describe(this, key);
                if (own === undefined) {
                    if (isExtensible(this))
                        define(this, key, data(value));
                } else if (apply(hasOwn, own, ['value']) && own.writable) {
                    var d = create(null);
                    d.value = value;
                    define(this, key, d);
                }
            };
            define(config, key, accessor);
        }
        for (var i = 0; i < keys.length; ++i)
            lazy(keys[i]);
        return config;
    };
})())";

} // namespace

RuleConfig::RuleConfig(QJSEngine &engine, QObject *parent)
    : QObject(parent), m_engine(engine)
{
    // The engine must never delete what it only borrows.
    QQmlEngine::setObjectOwnership(this, QQmlEngine::CppOwnership);
}

void RuleConfig::begin(const QVariantMap &config)
{
    if (m_make.isUndefined()) {
        m_make = m_engine.evaluate(QString::fromLatin1(kMake));
        m_self = m_engine.newQObject(this);
    }
    m_snapshot = m_engine.toScriptValue(QVariant::fromValue(Snapshot{config}));
    m_keys = m_engine.toScriptValue(QStringList(config.keys()));
}

QJSValue RuleConfig::fresh()
{
    return m_make.call({m_self, m_snapshot, m_keys});
}

void RuleConfig::end(const QJSValue &last)
{
    m_snapshot = QJSValue();
    m_keys = QJSValue();
    m_last = last;
}

QVariant RuleConfig::entry(const QVariant &snapshot, const QString &key) const
{
    const Snapshot *held = snapshot.userType() == qMetaTypeId<Snapshot>()
                               ? static_cast<const Snapshot *>(snapshot.constData())
                               : nullptr;
    return held ? held->config.value(key) : QVariant();
}

} // namespace vrk::schemaconfig::detail
