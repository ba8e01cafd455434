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
// Everything used here is taken before any rule runs: a rule that replaces
// a builtin changes nothing here.
const char kMake[] = R"((function () {
    'use strict';
    var O = Object, R = Reflect;
    var define = O.defineProperty, describe = O.getOwnPropertyDescriptor, create = O.create;
    var apply = R.apply, isExtensible = R.isExtensible;
    var hasOwn = O.prototype.hasOwnProperty;
    var weakGet = WeakMap.prototype.get, weakSet = WeakMap.prototype.set;
    var toText = String;
    // Each object made below, to what converts its entries.
    var made = new WeakMap();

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
    function converterOf(o) {
        if (o === null || (typeof o !== 'object' && typeof o !== 'function'))
            return undefined;
        return apply(weakGet, made, [o]);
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
                var convert = converterOf(o);
                if (convert) {
                    p = propertyKey(p);
                    convert(p);
                }
                return apply(original, holder, [o, p, attributes]);
            } }).f;
        });
    }
    // Every entry converted first.
    function whole(holder, name) {
        replace(holder, name, function (original) {
            return ({ f(o) {
                var convert = converterOf(o);
                if (convert)
                    convert();
                return apply(original, holder, arguments);
            } }).f;
        });
    }
    // The entry named on the object it is called on converted first.
    function onThis(holder, name) {
        replace(holder, name, function (original) {
            return ({ f(p, fn) {
                var convert = converterOf(this);
                if (convert) {
                    p = propertyKey(p);
                    convert(p);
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
        // The getter of each entry not converted yet.
        var getters = create(null);
        function lazy(key) {
            function settle(value) {
                define(config, key, data(value));
                delete getters[key];
                return value;
            }
            var get = function () { return settle(source.entry(snapshot, key)); };
            getters[key] = get;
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
        apply(weakSet, made, [config, function (key) {
            var pending = key === undefined ? keys : [key];
            for (var j = 0; j < pending.length; ++j) {
                var k = pending[j];
                // Only a getter still in place: a rule may have deleted or
                // replaced the entry since.
                var own = getters[k] === undefined ? undefined : describe(config, k);
                if (own !== undefined && own.get === getters[k])
                    own.get();
            }
        }]);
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

void RuleConfig::end()
{
    m_snapshot = QJSValue();
    m_keys = QJSValue();
}

QVariant RuleConfig::entry(const QVariant &snapshot, const QString &key) const
{
    const Snapshot *held = snapshot.userType() == qMetaTypeId<Snapshot>()
                               ? static_cast<const Snapshot *>(snapshot.constData())
                               : nullptr;
    return held ? held->config.value(key) : QVariant();
}

} // namespace vrk::schemaconfig::detail
