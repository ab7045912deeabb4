// The template tools offer as a starting point: five disk types and five
// stripe groups (metadata, journal, two media groups with affinities, and
// regular files).
#include "libconfig/cfgxml.h"

// Holds one complete XML document as a constant string, which xml_config_template copies out for
// its caller. The raw literal is closed and reopened around CFG_XML_NAMESPACE so that the compiler
// joins the macro's string into the xmlns value, the same macro build() puts on the root. The text
// starts right after the opening parenthesis because an XML declaration must be the first thing in
// a document. Each disk's diskType has to match a typeName listed above it. Disk indexes restart
// at 0 in each group, while labels run on from ZrfsDisk0 to ZrfsDisk17. Sizes are in bytes: a
// stripeBreadth of 262144 is 64 blocks of 4096.
const char CfgFSPreferred[] = R"QVT(<?xml version="1.0" encoding="UTF-8"?>
<!--
   This is a template to start from, not a config that should be run as
   is.  Modify to fit your environment and remove this comment.
-->
<configDoc xmlns=")QVT" CFG_XML_NAMESPACE R"QVT(" version="1.0">
  <config configVersion="0" fsBlockSize="4096" journalSize="67108864">
    <globals/>
    <diskTypes>
      <diskType typeName="MetaDrive" sectors="99999999" sectorSize="512"/>
      <diskType typeName="JournalDrive" sectors="99999999" sectorSize="512"/>
      <diskType typeName="VideoDrive" sectors="99999999" sectorSize="512"/>
      <diskType typeName="AudioDrive" sectors="99999999" sectorSize="512"/>
      <diskType typeName="DataDrive" sectors="99999999" sectorSize="512"/>
    </diskTypes>
    <stripeGroups>
      <stripeGroup index="0" name="MetaFiles" status="up" stripeBreadth="262144" read="true" write="true" metadata="true" realTimeIOs="0" realTimeIOsReserve="0" realTimeMB="0" realTimeMBReserve="0" realTimeTokenTimeout="0">
        <disk index="0" diskLabel="ZrfsDisk0" diskType="MetaDrive"/>
      </stripeGroup>
      <stripeGroup index="1" name="JournFiles" status="up" stripeBreadth="262144" read="true" write="true" journal="true">
        <disk index="0" diskLabel="ZrfsDisk1" diskType="JournalDrive"/>
      </stripeGroup>
      <stripeGroup index="2" name="VideoFiles" status="up" stripeBreadth="4194304" read="true" write="true" userdata="true">
        <affinities exclusive="true">
          <affinity>Video</affinity>
        </affinities>
        <disk index="0" diskLabel="ZrfsDisk2" diskType="VideoDrive"/>
        <disk index="1" diskLabel="ZrfsDisk3" diskType="VideoDrive"/>
        <disk index="2" diskLabel="ZrfsDisk4" diskType="VideoDrive"/>
        <disk index="3" diskLabel="ZrfsDisk5" diskType="VideoDrive"/>
        <disk index="4" diskLabel="ZrfsDisk6" diskType="VideoDrive"/>
        <disk index="5" diskLabel="ZrfsDisk7" diskType="VideoDrive"/>
        <disk index="6" diskLabel="ZrfsDisk8" diskType="VideoDrive"/>
        <disk index="7" diskLabel="ZrfsDisk9" diskType="VideoDrive"/>
      </stripeGroup>
      <stripeGroup index="3" name="AudioFiles" status="up" stripeBreadth="1048576" read="true" write="true" userdata="true">
        <affinities exclusive="true">
          <affinity>Audio</affinity>
        </affinities>
        <disk index="0" diskLabel="ZrfsDisk10" diskType="AudioDrive"/>
        <disk index="1" diskLabel="ZrfsDisk11" diskType="AudioDrive"/>
        <disk index="2" diskLabel="ZrfsDisk12" diskType="AudioDrive"/>
        <disk index="3" diskLabel="ZrfsDisk13" diskType="AudioDrive"/>
      </stripeGroup>
      <stripeGroup index="4" name="RegularFiles" status="up" stripeBreadth="262144" read="true" write="true" userdata="true">
        <disk index="0" diskLabel="ZrfsDisk14" diskType="DataDrive"/>
        <disk index="1" diskLabel="ZrfsDisk15" diskType="DataDrive"/>
        <disk index="2" diskLabel="ZrfsDisk16" diskType="DataDrive"/>
        <disk index="3" diskLabel="ZrfsDisk17" diskType="DataDrive"/>
      </stripeGroup>
    </stripeGroups>
  </config>
</configDoc>
)QVT";
