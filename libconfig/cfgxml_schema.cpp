// The XML Schema of configuration documents, carried whole so that no file
// and no network is needed to check a document. Compiled once per process
// (cfgxml_lib.cpp).
#include "libconfig/cfgxml.h"

// Holds the grammar that a configuration document and its response must satisfy, as one constant
// string. A root configDoc carries an optional response followed by one config, and config lists
// its globals, disk types, automatic affinities, unused disks, stripe groups and auxiliary data in
// that fixed order. Messages in the response point back into the configuration: ref is an IDREF
// and must equal some msgId, which is an ID and so unique in the document. The code that writes
// the response has to keep to the names and the order given here.
const char CfgXMLSchema[] = R"XSD(<?xml version="1.0" encoding="UTF-8"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"
           xmlns:qvfs=")XSD" CFG_XML_NAMESPACE R"XSD("
           targetNamespace=")XSD" CFG_XML_NAMESPACE R"XSD("
           elementFormDefault="qualified"
           attributeFormDefault="unqualified">

  <!-- Elements that accept msgId hand it to the contexts of their values. -->
  <xs:attributeGroup name="idAttr">
    <xs:attribute name="msgId" type="xs:ID" use="optional"/>
  </xs:attributeGroup>

  <!-- ==== Root ==== -->
  <xs:element name="configDoc">
    <xs:complexType>
      <xs:sequence>
        <xs:element name="response" type="qvfs:configResponse" minOccurs="0"/>
        <xs:element name="config" type="qvfs:config"/>
      </xs:sequence>
      <xs:attribute name="version" type="xs:string" fixed="1.0" use="required"/>
      <xs:attributeGroup ref="qvfs:idAttr"/>
    </xs:complexType>
  </xs:element>

  <!-- ==== Response ==== -->
  <xs:simpleType name="resultType">
    <xs:restriction base="xs:string">
      <xs:enumeration value="success"/>
      <xs:enumeration value="error"/>
      <xs:enumeration value="warning"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="actionName">
    <xs:restriction base="xs:string">
      <xs:enumeration value="mkfs"/>
      <xs:enumeration value="updatefs"/>
      <xs:enumeration value="metadump"/>
      <xs:enumeration value="unmount"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:complexType name="action">
    <xs:simpleContent>
      <xs:extension base="qvfs:actionName">
        <xs:attribute name="order" type="xs:integer"/>
      </xs:extension>
    </xs:simpleContent>
  </xs:complexType>
  <xs:complexType name="message">
    <xs:simpleContent>
      <xs:extension base="xs:string">
        <xs:attribute name="ref" type="xs:IDREF" use="optional"/>
        <xs:attribute name="attributeName" type="xs:NMTOKEN" use="optional"/>
        <xs:attribute name="key" type="xs:string" use="optional"/>
      </xs:extension>
    </xs:simpleContent>
  </xs:complexType>
  <!-- Messages stand in the order they were found, whatever their kind. -->
  <xs:complexType name="messages">
    <xs:choice minOccurs="0" maxOccurs="unbounded">
      <xs:element name="error" type="qvfs:message"/>
      <xs:element name="warning" type="qvfs:message"/>
      <xs:element name="info" type="qvfs:message"/>
      <xs:element name="debug" type="qvfs:message"/>
    </xs:choice>
  </xs:complexType>
  <xs:complexType name="configResponse">
    <xs:sequence>
      <xs:element name="result" type="qvfs:resultType"/>
      <xs:element name="actions" minOccurs="0">
        <xs:complexType>
          <xs:sequence>
            <xs:element name="action" type="qvfs:action" minOccurs="0" maxOccurs="unbounded"/>
          </xs:sequence>
        </xs:complexType>
      </xs:element>
      <xs:element name="messages" type="qvfs:messages" minOccurs="0" maxOccurs="unbounded"/>
    </xs:sequence>
  </xs:complexType>

  <!-- ==== The configuration ==== -->
  <xs:simpleType name="fsBlockSizeType">
    <xs:restriction base="xs:unsignedLong">
      <xs:enumeration value="4096"/>
      <xs:enumeration value="8192"/>
      <xs:enumeration value="16384"/>
      <xs:enumeration value="32768"/>
      <xs:enumeration value="65536"/>
      <xs:enumeration value="131072"/>
      <xs:enumeration value="262144"/>
      <xs:enumeration value="524288"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="requestTypeType">
    <xs:restriction base="xs:string">
      <xs:enumeration value="configure"/>
      <xs:enumeration value="validate"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:complexType name="config">
    <xs:sequence>
      <xs:element name="globals" type="qvfs:globals"/>
      <xs:element name="diskTypes" type="qvfs:diskTypes"/>
      <xs:element name="autoAffinities" type="qvfs:autoAffinities" minOccurs="0"/>
      <xs:element name="unusedDisks" type="qvfs:unusedDisks" minOccurs="0"/>
      <xs:element name="stripeGroups" type="qvfs:stripeGroups"/>
      <xs:element name="auxData" minOccurs="0">
        <xs:complexType>
          <xs:simpleContent>
            <xs:extension base="xs:string">
              <xs:attributeGroup ref="qvfs:idAttr"/>
            </xs:extension>
          </xs:simpleContent>
        </xs:complexType>
      </xs:element>
    </xs:sequence>
    <xs:attribute name="configVersion" type="xs:decimal" use="required"/>
    <xs:attribute name="fsMade" type="xs:boolean" default="false"/>
    <xs:attribute name="requestType" type="qvfs:requestTypeType" default="configure"/>
    <xs:attribute name="name" type="xs:string"/>
    <xs:attribute name="fsBlockSize" type="qvfs:fsBlockSizeType" default="4096"/>
    <xs:attribute name="journalSize" type="xs:unsignedLong" default="67108864"/>
    <xs:attributeGroup ref="qvfs:idAttr"/>
  </xs:complexType>

  <!-- ==== Simple types of the globals ==== -->
  <xs:simpleType name="inodeExpandRange">
    <xs:restriction base="xs:unsignedLong">
      <xs:maxInclusive value="17179869184"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="inodeExpandIncRange">
    <xs:restriction base="xs:unsignedLong">
      <xs:maxInclusive value="17179344896"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="perfectFitRange">
    <xs:restriction base="xs:unsignedLong">
      <xs:minInclusive value="4096"/>
      <xs:maxInclusive value="17179869184"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="allocationStrategyType">
    <xs:restriction base="xs:string">
      <xs:enumeration value="round"/>
      <xs:enumeration value="fill"/>
      <xs:enumeration value="balance"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="bufferCacheRange">
    <xs:restriction base="xs:unsignedLong">
      <xs:minInclusive value="131072"/>
      <xs:maxInclusive value="536870912000"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="inodeCacheRange">
    <xs:restriction base="xs:unsignedLong">
      <xs:minInclusive value="4096"/>
      <xs:maxInclusive value="524288"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="haFsTypeType">
    <xs:restriction base="xs:string">
      <xs:enumeration value="HaShared"/>
      <xs:enumeration value="HaManaged"/>
      <xs:enumeration value="HaUnmanaged"/>
      <xs:enumeration value="HaUnmonitored"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="maxLogSizeRange">
    <xs:restriction base="xs:unsignedLong">
      <xs:minInclusive value="1048576"/>
      <xs:maxInclusive value="1073741824"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="maxLogsRange">
    <xs:restriction base="xs:unsignedLong">
      <xs:minInclusive value="1"/>
      <xs:maxInclusive value="1000"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="quotaHistoryRange">
    <xs:restriction base="xs:unsignedLong">
      <xs:maxInclusive value="3650"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="vistrelSearchLevelType">
    <xs:restriction base="xs:string">
      <xs:enumeration value="FsSearch"/>
      <xs:enumeration value="ReadWrite"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="windowsIdRange">
    <xs:restriction base="xs:long">
      <xs:minInclusive value="-2147483647"/>
      <xs:maxInclusive value="2147483647"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="creationMode">
    <xs:restriction base="xs:string">
      <xs:pattern value="[0-7]{3,4}"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="pathText">
    <xs:restriction base="xs:string">
      <xs:maxLength value="1024"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="restoreJournalHoursRange">
    <xs:restriction base="xs:unsignedLong">
      <xs:maxInclusive value="168"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="restoreJournalMbRange">
    <xs:restriction base="xs:unsignedLong">
      <xs:maxInclusive value="102400"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="lockResyncRange">
    <xs:restriction base="xs:unsignedLong">
      <xs:maxInclusive value="60"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="extentCountRange">
    <xs:restriction base="xs:unsignedLong">
      <xs:maxInclusive value="33553408"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="maxConnectionsRange">
    <xs:restriction base="xs:unsignedLong">
      <xs:minInclusive value="2"/>
      <xs:maxInclusive value="65791"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="threadPoolRange">
    <xs:restriction base="xs:unsignedLong">
      <xs:minInclusive value="16"/>
      <xs:maxInclusive value="4294967295"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="dataMigrationThreadPoolRange">
    <xs:restriction base="xs:unsignedLong">
      <xs:minInclusive value="1"/>
      <xs:maxInclusive value="4294967295"/>
    </xs:restriction>
  </xs:simpleType>

  <!-- Each global: simple text content and an optional msgId. -->
  <xs:complexType name="booleanValue">
    <xs:simpleContent><xs:extension base="xs:boolean"><xs:attributeGroup ref="qvfs:idAttr"/></xs:extension></xs:simpleContent>
  </xs:complexType>
  <xs:complexType name="unsignedLongValue">
    <xs:simpleContent><xs:extension base="xs:unsignedLong"><xs:attributeGroup ref="qvfs:idAttr"/></xs:extension></xs:simpleContent>
  </xs:complexType>
  <xs:complexType name="longValue">
    <xs:simpleContent><xs:extension base="xs:long"><xs:attributeGroup ref="qvfs:idAttr"/></xs:extension></xs:simpleContent>
  </xs:complexType>
  <xs:complexType name="stringValue">
    <xs:simpleContent><xs:extension base="xs:string"><xs:attributeGroup ref="qvfs:idAttr"/></xs:extension></xs:simpleContent>
  </xs:complexType>
  <xs:complexType name="hexValue">
    <xs:simpleContent><xs:extension base="xs:hexBinary"><xs:attributeGroup ref="qvfs:idAttr"/></xs:extension></xs:simpleContent>
  </xs:complexType>
  <xs:complexType name="inodeExpandValue">
    <xs:simpleContent><xs:extension base="qvfs:inodeExpandRange"><xs:attributeGroup ref="qvfs:idAttr"/></xs:extension></xs:simpleContent>
  </xs:complexType>
  <xs:complexType name="inodeExpandIncValue">
    <xs:simpleContent><xs:extension base="qvfs:inodeExpandIncRange"><xs:attributeGroup ref="qvfs:idAttr"/></xs:extension></xs:simpleContent>
  </xs:complexType>
  <xs:complexType name="perfectFitValue">
    <xs:simpleContent><xs:extension base="qvfs:perfectFitRange"><xs:attributeGroup ref="qvfs:idAttr"/></xs:extension></xs:simpleContent>
  </xs:complexType>
  <xs:complexType name="allocationStrategyValue">
    <xs:simpleContent><xs:extension base="qvfs:allocationStrategyType"><xs:attributeGroup ref="qvfs:idAttr"/></xs:extension></xs:simpleContent>
  </xs:complexType>
  <xs:complexType name="bufferCacheValue">
    <xs:simpleContent><xs:extension base="qvfs:bufferCacheRange"><xs:attributeGroup ref="qvfs:idAttr"/></xs:extension></xs:simpleContent>
  </xs:complexType>
  <xs:complexType name="inodeCacheValue">
    <xs:simpleContent><xs:extension base="qvfs:inodeCacheRange"><xs:attributeGroup ref="qvfs:idAttr"/></xs:extension></xs:simpleContent>
  </xs:complexType>
  <xs:complexType name="haFsTypeValue">
    <xs:simpleContent><xs:extension base="qvfs:haFsTypeType"><xs:attributeGroup ref="qvfs:idAttr"/></xs:extension></xs:simpleContent>
  </xs:complexType>
  <xs:complexType name="maxLogSizeValue">
    <xs:simpleContent><xs:extension base="qvfs:maxLogSizeRange"><xs:attributeGroup ref="qvfs:idAttr"/></xs:extension></xs:simpleContent>
  </xs:complexType>
  <xs:complexType name="maxLogsValue">
    <xs:simpleContent><xs:extension base="qvfs:maxLogsRange"><xs:attributeGroup ref="qvfs:idAttr"/></xs:extension></xs:simpleContent>
  </xs:complexType>
  <xs:complexType name="quotaHistoryValue">
    <xs:simpleContent><xs:extension base="qvfs:quotaHistoryRange"><xs:attributeGroup ref="qvfs:idAttr"/></xs:extension></xs:simpleContent>
  </xs:complexType>
  <xs:complexType name="vistrelSearchLevelValue">
    <xs:simpleContent><xs:extension base="qvfs:vistrelSearchLevelType"><xs:attributeGroup ref="qvfs:idAttr"/></xs:extension></xs:simpleContent>
  </xs:complexType>
  <xs:complexType name="windowsIdValue">
    <xs:simpleContent><xs:extension base="qvfs:windowsIdRange"><xs:attributeGroup ref="qvfs:idAttr"/></xs:extension></xs:simpleContent>
  </xs:complexType>
  <xs:complexType name="creationModeValue">
    <xs:simpleContent><xs:extension base="qvfs:creationMode"><xs:attributeGroup ref="qvfs:idAttr"/></xs:extension></xs:simpleContent>
  </xs:complexType>
  <xs:complexType name="pathValue">
    <xs:simpleContent><xs:extension base="qvfs:pathText"><xs:attributeGroup ref="qvfs:idAttr"/></xs:extension></xs:simpleContent>
  </xs:complexType>
  <xs:complexType name="restoreJournalHoursValue">
    <xs:simpleContent><xs:extension base="qvfs:restoreJournalHoursRange"><xs:attributeGroup ref="qvfs:idAttr"/></xs:extension></xs:simpleContent>
  </xs:complexType>
  <xs:complexType name="restoreJournalMbValue">
    <xs:simpleContent><xs:extension base="qvfs:restoreJournalMbRange"><xs:attributeGroup ref="qvfs:idAttr"/></xs:extension></xs:simpleContent>
  </xs:complexType>
  <xs:complexType name="lockResyncValue">
    <xs:simpleContent><xs:extension base="qvfs:lockResyncRange"><xs:attributeGroup ref="qvfs:idAttr"/></xs:extension></xs:simpleContent>
  </xs:complexType>
  <xs:complexType name="extentCountValue">
    <xs:simpleContent><xs:extension base="qvfs:extentCountRange"><xs:attributeGroup ref="qvfs:idAttr"/></xs:extension></xs:simpleContent>
  </xs:complexType>
  <xs:complexType name="maxConnectionsValue">
    <xs:simpleContent><xs:extension base="qvfs:maxConnectionsRange"><xs:attributeGroup ref="qvfs:idAttr"/></xs:extension></xs:simpleContent>
  </xs:complexType>
  <xs:complexType name="threadPoolValue">
    <xs:simpleContent><xs:extension base="qvfs:threadPoolRange"><xs:attributeGroup ref="qvfs:idAttr"/></xs:extension></xs:simpleContent>
  </xs:complexType>
  <xs:complexType name="dataMigrationThreadPoolValue">
    <xs:simpleContent><xs:extension base="qvfs:dataMigrationThreadPoolRange"><xs:attributeGroup ref="qvfs:idAttr"/></xs:extension></xs:simpleContent>
  </xs:complexType>

  <!-- ==== Globals: each at most once, in any order ==== -->
  <xs:complexType name="globals">
    <xs:all>
      <xs:element name="inodeExpandMin" type="qvfs:inodeExpandValue" default="0" minOccurs="0"/>
      <xs:element name="inodeExpandInc" type="qvfs:inodeExpandIncValue" default="0" minOccurs="0"/>
      <xs:element name="inodeExpandMax" type="qvfs:inodeExpandValue" default="0" minOccurs="0"/>
      <xs:element name="perfectFitSize" type="qvfs:perfectFitValue" default="131072" minOccurs="0"/>
      <xs:element name="allocationStrategy" type="qvfs:allocationStrategyValue" default="round" minOccurs="0"/>
      <xs:element name="bufferCacheSize" type="qvfs:bufferCacheValue" default="268435456" minOccurs="0"/>
      <xs:element name="inodeCacheSize" type="qvfs:inodeCacheValue" default="131072" minOccurs="0"/>
      <xs:element name="fsmRealTime" type="qvfs:booleanValue" default="false" minOccurs="0"/>
      <xs:element name="fsmMemLocked" type="qvfs:booleanValue" default="false" minOccurs="0"/>
      <xs:element name="haFsType" type="qvfs:haFsTypeValue" default="HaUnmonitored" minOccurs="0"/>
      <xs:element name="debug" type="qvfs:hexValue" default="00" minOccurs="0"/>
      <xs:element name="maxLogSize" type="qvfs:maxLogSizeValue" default="4194304" minOccurs="0"/>
      <xs:element name="maxLogs" type="qvfs:maxLogsValue" default="4" minOccurs="0"/>
      <xs:element name="windowsSecurity" type="qvfs:booleanValue" default="true" minOccurs="0"/>
      <xs:element name="enforceAcls" type="qvfs:booleanValue" default="false" minOccurs="0"/>
      <xs:element name="quotas" type="qvfs:booleanValue" default="false" minOccurs="0"/>
      <xs:element name="quotaHistoryDays" type="qvfs:quotaHistoryValue" default="7" minOccurs="0"/>
      <xs:element name="fileLocks" type="qvfs:booleanValue" default="false" minOccurs="0"/>
      <xs:element name="tierwarden" type="qvfs:booleanValue" default="false" minOccurs="0"/>
      <xs:element name="qvPolicy" type="qvfs:booleanValue" default="false" minOccurs="0"/>
      <xs:element name="enableVistrel" type="qvfs:booleanValue" default="false" minOccurs="0"/>
      <xs:element name="vistrelUseProxy" type="qvfs:booleanValue" default="false" minOccurs="0"/>
      <xs:element name="vistrelSearchLevel" type="qvfs:vistrelSearchLevelValue" default="FsSearch" minOccurs="0"/>
      <xs:element name="namedStreams" type="qvfs:booleanValue" default="false" minOccurs="0"/>
      <xs:element name="affinityPreference" type="qvfs:booleanValue" default="false" minOccurs="0"/>
      <xs:element name="globalShareMode" type="qvfs:booleanValue" default="false" minOccurs="0"/>
      <xs:element name="useActiveDirectorySFU" type="qvfs:booleanValue" default="true" minOccurs="0"/>
      <xs:element name="unixNobodyGidOnWindows" type="qvfs:windowsIdValue" default="60001" minOccurs="0"/>
      <xs:element name="unixNobodyUidOnWindows" type="qvfs:windowsIdValue" default="60001" minOccurs="0"/>
      <xs:element name="unixIdFabricationOnWindows" type="qvfs:booleanValue" default="false" minOccurs="0"/>
      <xs:element name="unixFileCreationModeOnWindows" type="qvfs:creationModeValue" default="644" minOccurs="0"/>
      <xs:element name="unixDirectoryCreationModeOnWindows" type="qvfs:creationModeValue" default="755" minOccurs="0"/>
      <xs:element name="renameTracking" type="qvfs:booleanValue" default="false" minOccurs="0"/>
      <xs:element name="restoreJournal" type="qvfs:booleanValue" default="false" minOccurs="0"/>
      <xs:element name="restoreJournalDir" type="qvfs:pathValue" default="" minOccurs="0"/>
      <xs:element name="restoreJournalMaxHours" type="qvfs:restoreJournalHoursValue" default="0" minOccurs="0"/>
      <xs:element name="restoreJournalMaxMb" type="qvfs:restoreJournalMbValue" default="0" minOccurs="0"/>
      <xs:element name="reservedSpace" type="qvfs:booleanValue" default="true" minOccurs="0"/>
      <xs:element name="stripeAlignSize" type="qvfs:longValue" default="-1" minOccurs="0"/>
      <xs:element name="fileLockResyncTimeOut" type="qvfs:lockResyncValue" default="20" minOccurs="0"/>
      <xs:element name="opHangLimitSecs" type="qvfs:unsignedLongValue" default="180" minOccurs="0"/>
      <xs:element name="fsCapacityThreshold" type="qvfs:unsignedLongValue" default="0" minOccurs="0"/>
      <xs:element name="extentCountThreshold" type="qvfs:extentCountValue" default="49152" minOccurs="0"/>
      <xs:element name="eventFiles" type="qvfs:booleanValue" default="true" minOccurs="0"/>
      <xs:element name="eventFileDir" type="qvfs:stringValue" default="" minOccurs="0"/>
      <xs:element name="allocSessionReservation" type="qvfs:booleanValue" minOccurs="0"/>
      <xs:element name="allocSessionReservationSize" type="qvfs:unsignedLongValue" default="0" minOccurs="0"/>
      <xs:element name="zrRootDir" type="qvfs:stringValue" default="/" minOccurs="0"/>
      <xs:element name="inodeStripeWidth" type="qvfs:unsignedLongValue" default="0" minOccurs="0"/>
      <xs:element name="inodeDeleteMax" type="qvfs:unsignedLongValue" default="0" minOccurs="0"/>
      <xs:element name="forcePerfectFit" type="qvfs:booleanValue" default="false" minOccurs="0"/>
      <xs:element name="dirWarp" type="qvfs:booleanValue" default="true" minOccurs="0"/>
      <xs:element name="globalSuperUser" type="qvfs:booleanValue" default="true" minOccurs="0"/>
      <xs:element name="maintenanceMode" type="qvfs:booleanValue" default="false" minOccurs="0"/>
      <xs:element name="trimOnClose" type="qvfs:unsignedLongValue" default="0" minOccurs="0"/>
      <xs:element name="useL2BufferCache" type="qvfs:booleanValue" default="true" minOccurs="0"/>
      <xs:element name="remoteNotification" type="qvfs:booleanValue" default="false" minOccurs="0"/>
      <xs:element name="maxConnections" type="qvfs:maxConnectionsValue" default="32" minOccurs="0"/>
      <xs:element name="threadPoolSize" type="qvfs:threadPoolValue" default="32" minOccurs="0"/>
      <xs:element name="dataMigrationThreadPoolSize" type="qvfs:dataMigrationThreadPoolValue" default="128" minOccurs="0"/>
      <xs:element name="abmFreeLimit" type="qvfs:booleanValue" default="false" minOccurs="0"/>
      <xs:element name="caseInsensitive" type="qvfs:booleanValue" default="false" minOccurs="0"/>
      <!-- The program run when the manager panics; written by the writer, so read back too. -->
      <xs:element name="onPanicAction" type="qvfs:pathValue" minOccurs="0"/>
    </xs:all>
  </xs:complexType>

  <!-- ==== Disk types ==== -->
  <xs:complexType name="diskTypes">
    <xs:sequence>
      <xs:element name="diskType" maxOccurs="unbounded">
        <xs:complexType>
          <xs:attribute name="typeName" type="xs:string" use="required"/>
          <xs:attribute name="sectors" type="xs:integer" use="required"/>
          <xs:attribute name="sectorSize" type="xs:integer" default="512"/>
          <xs:attributeGroup ref="qvfs:idAttr"/>
        </xs:complexType>
      </xs:element>
    </xs:sequence>
    <xs:attributeGroup ref="qvfs:idAttr"/>
  </xs:complexType>

  <!-- ==== Automatic affinities ==== -->
  <xs:simpleType name="affinityName">
    <xs:restriction base="xs:string">
      <xs:minLength value="1"/>
      <xs:maxLength value="8"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:complexType name="autoAffinities">
    <xs:sequence>
      <xs:element name="autoAffinity" minOccurs="0" maxOccurs="unbounded">
        <xs:complexType>
          <xs:sequence>
            <xs:element name="extension" type="xs:string" maxOccurs="unbounded"/>
          </xs:sequence>
          <xs:attribute name="affinity" type="qvfs:affinityName" use="required"/>
          <xs:attributeGroup ref="qvfs:idAttr"/>
        </xs:complexType>
      </xs:element>
      <xs:element name="noAffinity" minOccurs="0" maxOccurs="unbounded">
        <xs:complexType>
          <xs:sequence>
            <xs:element name="extension" type="xs:string" maxOccurs="unbounded"/>
          </xs:sequence>
          <xs:attributeGroup ref="qvfs:idAttr"/>
        </xs:complexType>
      </xs:element>
    </xs:sequence>
    <xs:attributeGroup ref="qvfs:idAttr"/>
  </xs:complexType>

  <!-- ==== Disks ==== -->
  <xs:simpleType name="diskLabelType">
    <xs:restriction base="xs:string">
      <xs:pattern value="[\-a-zA-Z0-9_.]+"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="upDown">
    <xs:restriction base="xs:string">
      <xs:enumeration value="up"/>
      <xs:enumeration value="down"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:complexType name="disk">
    <xs:attribute name="diskLabel" type="qvfs:diskLabelType" use="required"/>
    <xs:attribute name="diskType" type="xs:string" use="required"/>
    <xs:attribute name="index" type="xs:integer" use="required"/>
    <xs:attribute name="ordinal" type="xs:integer"/>
    <xs:attribute name="deviceName" type="xs:string"/>
    <!-- A disk taken out of service keeps that state through conversions. -->
    <xs:attribute name="status" type="qvfs:upDown" default="up"/>
    <xs:attributeGroup ref="qvfs:idAttr"/>
  </xs:complexType>
  <xs:complexType name="unusedDisks">
    <xs:sequence>
      <xs:element name="disk" type="qvfs:disk" maxOccurs="unbounded"/>
    </xs:sequence>
  </xs:complexType>

  <!-- ==== Stripe groups ==== -->
  <xs:simpleType name="multipathMethodType">
    <xs:restriction base="xs:string">
      <xs:enumeration value="rotate"/>
      <xs:enumeration value="static"/>
      <xs:enumeration value="sticky"/>
      <xs:enumeration value="balance"/>
      <xs:enumeration value="cycle"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:complexType name="affinities">
    <xs:sequence>
      <xs:element name="affinity" maxOccurs="unbounded">
        <xs:complexType>
          <xs:simpleContent>
            <xs:extension base="qvfs:affinityName">
              <xs:attributeGroup ref="qvfs:idAttr"/>
            </xs:extension>
          </xs:simpleContent>
        </xs:complexType>
      </xs:element>
    </xs:sequence>
    <xs:attribute name="exclusive" type="xs:boolean" default="false"/>
    <xs:attributeGroup ref="qvfs:idAttr"/>
  </xs:complexType>
  <xs:complexType name="stripeGroup">
    <xs:sequence>
      <xs:element name="affinities" type="qvfs:affinities" minOccurs="0"/>
      <xs:element name="disk" type="qvfs:disk" minOccurs="0" maxOccurs="unbounded"/>
    </xs:sequence>
    <xs:attribute name="name" type="xs:string" use="required"/>
    <xs:attribute name="index" type="xs:integer" use="required"/>
    <xs:attribute name="status" type="qvfs:upDown" default="up"/>
    <xs:attribute name="read" type="xs:boolean" default="true"/>
    <xs:attribute name="write" type="xs:boolean" default="true"/>
    <xs:attribute name="stripeBreadth" type="xs:int" default="4194304"/>
    <xs:attribute name="metadata" type="xs:boolean" default="false"/>
    <xs:attribute name="journal" type="xs:boolean" default="false"/>
    <xs:attribute name="userdata" type="xs:boolean" default="false"/>
    <xs:attribute name="multipathMethod" type="qvfs:multipathMethodType" default="rotate"/>
    <xs:attribute name="realTimeIOs" type="xs:unsignedLong" default="0"/>
    <xs:attribute name="realTimeIOsReserve" type="xs:unsignedLong" default="0"/>
    <xs:attribute name="realTimeMB" type="xs:unsignedLong" default="0"/>
    <xs:attribute name="realTimeMBReserve" type="xs:unsignedLong" default="0"/>
    <xs:attribute name="realTimeTokenTimeout" type="xs:unsignedLong" default="0"/>
    <xs:attribute name="originalName" type="xs:string"/>
    <xs:attributeGroup ref="qvfs:idAttr"/>
  </xs:complexType>
  <xs:complexType name="stripeGroups">
    <xs:sequence>
      <xs:element name="stripeGroup" type="qvfs:stripeGroup" maxOccurs="unbounded"/>
    </xs:sequence>
    <xs:attributeGroup ref="qvfs:idAttr"/>
  </xs:complexType>

  <!-- ==== Value suggestions for editors; referenced by no element ==== -->
  <xs:simpleType name="alloc_strategy">
    <xs:restriction base="xs:string">
      <xs:enumeration value="fill"/>
      <xs:enumeration value="round"/>
      <xs:enumeration value="balance"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="bufferCacheSize_enum">
    <xs:restriction base="xs:unsignedLong">
      <xs:enumeration value="33554432"/>
      <xs:enumeration value="67108864"/>
      <xs:enumeration value="134217728"/>
      <xs:enumeration value="268435456"/>
      <xs:enumeration value="536870912"/>
      <xs:enumeration value="1073741824"/>
      <xs:enumeration value="2147483648"/>
      <xs:enumeration value="3221225472"/>
      <xs:enumeration value="4294967296"/>
      <xs:enumeration value="5368709120"/>
      <xs:enumeration value="6442450944"/>
      <xs:enumeration value="7516192768"/>
      <xs:enumeration value="8589934592"/>
      <xs:enumeration value="9663676416"/>
      <xs:enumeration value="10737418240"/>
      <xs:enumeration value="16106127360"/>
      <xs:enumeration value="21474836480"/>
      <xs:enumeration value="26843545600"/>
      <xs:enumeration value="32212254720"/>
      <xs:enumeration value="37580963840"/>
      <xs:enumeration value="42949672960"/>
      <xs:enumeration value="48318382080"/>
      <xs:enumeration value="53687091200"/>
      <xs:enumeration value="59055800320"/>
      <xs:enumeration value="64424509440"/>
      <xs:enumeration value="69793218560"/>
      <xs:enumeration value="75161927680"/>
      <xs:enumeration value="80530636800"/>
      <xs:enumeration value="85899345920"/>
      <xs:enumeration value="91268055040"/>
      <xs:enumeration value="96636764160"/>
      <xs:enumeration value="102005473280"/>
      <xs:enumeration value="107374182400"/>
      <xs:enumeration value="161061273600"/>
      <xs:enumeration value="214748364800"/>
      <xs:enumeration value="268435456000"/>
      <xs:enumeration value="322122547200"/>
      <xs:enumeration value="375809638400"/>
      <xs:enumeration value="429496729600"/>
      <xs:enumeration value="483183820800"/>
      <xs:enumeration value="536870912000"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="inodeCacheSize_enum">
    <xs:restriction base="xs:unsignedLong">
      <xs:enumeration value="4096"/>
      <xs:enumeration value="8192"/>
      <xs:enumeration value="16384"/>
      <xs:enumeration value="32768"/>
      <xs:enumeration value="65536"/>
      <xs:enumeration value="131072"/>
      <xs:enumeration value="262144"/>
      <xs:enumeration value="524288"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="maxLogSize_enum">
    <xs:restriction base="xs:unsignedLong">
      <xs:enumeration value="1048576"/>
      <xs:enumeration value="4194304"/>
      <xs:enumeration value="8388608"/>
      <xs:enumeration value="16777216"/>
      <xs:enumeration value="33554432"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="maxLogs_enum">
    <xs:restriction base="xs:unsignedLong">
      <xs:enumeration value="4"/>
      <xs:enumeration value="8"/>
      <xs:enumeration value="16"/>
      <xs:enumeration value="32"/>
      <xs:enumeration value="64"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="quotaHistoryDays_enum">
    <xs:restriction base="xs:unsignedLong">
      <xs:enumeration value="7"/>
      <xs:enumeration value="30"/>
      <xs:enumeration value="365"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="restoreJournalMaxHours_enum">
    <xs:restriction base="xs:unsignedLong">
      <xs:enumeration value="0"/>
      <xs:enumeration value="12"/>
      <xs:enumeration value="24"/>
      <xs:enumeration value="48"/>
      <xs:enumeration value="96"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="restoreJournalMaxMb_enum">
    <xs:restriction base="xs:unsignedLong">
      <xs:enumeration value="0"/>
      <xs:enumeration value="256"/>
      <xs:enumeration value="512"/>
      <xs:enumeration value="1024"/>
      <xs:enumeration value="4096"/>
      <xs:enumeration value="8192"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="extentCountThreshold_enum">
    <xs:restriction base="xs:unsignedLong">
      <xs:enumeration value="0"/>
      <xs:enumeration value="500"/>
      <xs:enumeration value="1000"/>
      <xs:enumeration value="5000"/>
      <xs:enumeration value="10000"/>
      <xs:enumeration value="49152"/>
      <xs:enumeration value="100352"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="maxConnections_enum">
    <xs:restriction base="xs:unsignedLong">
      <xs:enumeration value="16"/>
      <xs:enumeration value="32"/>
      <xs:enumeration value="64"/>
      <xs:enumeration value="128"/>
      <xs:enumeration value="256"/>
      <xs:enumeration value="512"/>
      <xs:enumeration value="1024"/>
      <xs:enumeration value="2048"/>
      <xs:enumeration value="4096"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="threadPoolSize_enum">
    <xs:restriction base="xs:unsignedLong">
      <xs:enumeration value="16"/>
      <xs:enumeration value="32"/>
      <xs:enumeration value="64"/>
      <xs:enumeration value="128"/>
      <xs:enumeration value="256"/>
      <xs:enumeration value="512"/>
      <xs:enumeration value="1024"/>
    </xs:restriction>
  </xs:simpleType>
  <xs:simpleType name="dataMigrationThreadPoolSize_enum">
    <xs:restriction base="xs:unsignedLong">
      <xs:enumeration value="32"/>
      <xs:enumeration value="64"/>
      <xs:enumeration value="128"/>
      <xs:enumeration value="256"/>
      <xs:enumeration value="512"/>
    </xs:restriction>
  </xs:simpleType>
</xs:schema>
)XSD";

// The size counts the terminating null byte, so the XML text itself is one byte shorter. It is
// computed here because sizeof needs the complete array, which a declaration without a bound does
// not give. The value follows the text by itself when the schema is edited.
const size_t CfgXMLSchemaSize = sizeof CfgXMLSchema;
