/*
 * Checks the Qt meta-object side of three QObject classes: QxMeat's two string properties and
 * their change signals, QxAbout's constant build properties, and the signals Amm declares. Signals
 * are counted by lambdas that are connected before any write.
 */
#include "host/amm.h"
#include "host/qx_about.h"
#include "host/qx_meat.h"

#include <gtest/gtest.h>

#include <QMetaObject>
#include <QMetaProperty>

namespace {

struct Counts {
    int meat = 0;
    int mode = 0;
};

// Both lambdas capture counts by reference, so counts must live as long as the connections do;
// each test keeps both on its own stack.
void countSignals(QxMeat& object, Counts& counts)
{
    QObject::connect(&object, &QxMeat::meatChanged, [&counts] { ++counts.meat; });
    QObject::connect(&object, &QxMeat::modeChanged, [&counts] { ++counts.mode; });
}

TEST(QxMeat, StartsEmptyAndEmitsOnEveryWrite)
{
    QxMeat object;
    Counts counts;
    countSignals(object, counts);
    EXPECT_TRUE(object.getMeat().isEmpty());
    EXPECT_TRUE(object.getMode().isEmpty());

    object.setMeat("steak");
    // Writing the same value a second time still emits meatChanged, which gives a count of 2.
    object.setMeat("steak");
    EXPECT_EQ(2, counts.meat);
    EXPECT_EQ(0, counts.mode);
    EXPECT_EQ("steak", object.getMeat().toStdString());

    object.setMode("grill");
    EXPECT_EQ(2, counts.meat);
    EXPECT_EQ(1, counts.mode);
    EXPECT_EQ("grill", object.getMode().toStdString());
}

TEST(QxMeat, PropertiesGoThroughTheAccessors)
{
    QxMeat object;
    Counts counts;
    countSignals(object, counts);
    // setProperty returns true here and runs through the setters, as shown by the counts of one
    // signal each.
    ASSERT_TRUE(object.setProperty("meat", "rib"));
    ASSERT_TRUE(object.setProperty("mode", "slow"));
    EXPECT_EQ("rib", object.property("meat").toString().toStdString());
    EXPECT_EQ("slow", object.property("mode").toString().toStdString());
    EXPECT_EQ(1, counts.meat);
    EXPECT_EQ(1, counts.mode);
    const QMetaObject* meta = object.metaObject();
    EXPECT_STREQ("QxMeat", meta->className());
    // The indices are taken relative to methodOffset, so they count only QxMeat's own methods: the
    // two signals first, and setMeat(QString) at 3.
    EXPECT_EQ(0, meta->indexOfSignal("meatChanged()") - meta->methodOffset());
    EXPECT_EQ(1, meta->indexOfSignal("modeChanged()") - meta->methodOffset());
    EXPECT_EQ(3, meta->indexOfSlot("setMeat(QString)") - meta->methodOffset());
}

TEST(QxAbout, ConstantBuildIdentity)
{
    QxAbout object;
    EXPECT_EQ("2.0.6", object.property("version").toString().toStdString());
    EXPECT_EQ("Dec 19 2016", object.property("date").toString().toStdString());
    EXPECT_EQ("13:29:24", object.property("time").toString().toStdString());
    const QMetaObject* meta = object.metaObject();
    EXPECT_STREQ("QxAbout", meta->className());
    for (const char* name : {"version", "date", "time"}) {
        const QMetaProperty property = meta->property(meta->indexOfProperty(name));
        EXPECT_TRUE(property.isConstant()) << name;
        EXPECT_FALSE(property.isWritable()) << name;
    }
    // The property has no setter, so setProperty returns false and the value stays 2.0.6.
    EXPECT_FALSE(object.setProperty("version", "9"));
    EXPECT_EQ("2.0.6", object.version().toStdString());
}

TEST(Amm, DeclaresItsTwoSignals)
{
    const QMetaObject& meta = Amm::staticMetaObject;
    EXPECT_STREQ("Amm", meta.className());
    EXPECT_EQ(0, meta.indexOfSignal("client_message(QString,QString,QString)") - meta.methodOffset());
    EXPECT_EQ(1, meta.indexOfSignal("enable_auto_editor(bool)") - meta.methodOffset());
    // Amm declares exactly two methods of its own, and both are signals.
    EXPECT_EQ(2, meta.methodCount() - meta.methodOffset());
}

}  // namespace
