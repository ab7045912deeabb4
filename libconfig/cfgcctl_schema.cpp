// The XML Schema of the client-control file, carried whole so that no file
// and no network is needed to check one. Compiled once per process
// (cfgxml_lib.cpp).
#include "libconfig/cfgcctl.h"

// Holds the whole schema for the client-control file as one string constant, which a parser can
// read straight from memory. The compiler joins the raw literals with CCTL_XML_NAMESPACE, so the
// target namespace and the cctl prefix follow the header's macro and cannot drift from it. The XML
// declaration has to stay directly after the opening parenthesis, because XML allows nothing in
// front of it, not even a line break. A client is either a hostName or a network followed by
// maskbits, and its type attribute is checked separately from that choice.
const char CctlXMLSchema[] = R"XSD(<?xml version="1.0" encoding="UTF-8"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"
           xmlns:cctl=")XSD" CCTL_XML_NAMESPACE R"XSD("
           targetNamespace=")XSD" CCTL_XML_NAMESPACE R"XSD("
           elementFormDefault="qualified"
           attributeFormDefault="unqualified">

  <xs:element name="qvfsControl">
    <xs:complexType>
      <xs:sequence>
        <xs:element name="securityControl" type="cctl:securityControl" maxOccurs="unbounded"/>
      </xs:sequence>
    </xs:complexType>
  </xs:element>

  <!-- fileSystem: a file-system name, or "#QVFS_ALL#" for every one. -->
  <xs:complexType name="securityControl">
    <xs:sequence>
      <xs:element name="controlEntry" type="cctl:controlEntry" maxOccurs="unbounded"/>
    </xs:sequence>
    <xs:attribute name="fileSystem" type="xs:string" use="required"/>
  </xs:complexType>

  <xs:complexType name="controlEntry">
    <xs:sequence>
      <xs:element name="client" type="cctl:client"/>
      <xs:element name="controls" type="cctl:controls"/>
    </xs:sequence>
  </xs:complexType>

  <xs:simpleType name="qvfs_client_type">
    <xs:restriction base="xs:string">
      <xs:enumeration value="host"/>
      <xs:enumeration value="netgrp"/>
    </xs:restriction>
  </xs:simpleType>

  <xs:complexType name="stringValue">
    <xs:attribute name="value" type="xs:string" use="required"/>
  </xs:complexType>
  <xs:complexType name="intValue">
    <xs:attribute name="value" type="xs:int" use="required"/>
  </xs:complexType>
  <xs:complexType name="boolValue">
    <xs:attribute name="value" type="xs:boolean" use="required"/>
  </xs:complexType>

  <!-- A host by name or address, or a network with its mask length. -->
  <xs:complexType name="client">
    <xs:choice>
      <xs:element name="hostName" type="cctl:stringValue"/>
      <xs:sequence>
        <xs:element name="network" type="cctl:stringValue"/>
        <xs:element name="maskbits" type="cctl:intValue"/>
      </xs:sequence>
    </xs:choice>
    <xs:attribute name="type" type="cctl:qvfs_client_type" use="required"/>
  </xs:complexType>

  <!-- Each right at most once, in any order. -->
  <xs:complexType name="controls">
    <xs:all>
      <xs:element name="exec" type="cctl:boolValue" minOccurs="0"/>
      <xs:element name="suid" type="cctl:boolValue" minOccurs="0"/>
      <xs:element name="fsmServer" type="cctl:boolValue" minOccurs="0"/>
      <xs:element name="mountReadOnly" type="cctl:boolValue" minOccurs="0"/>
      <xs:element name="mountZiveClient" type="cctl:boolValue" minOccurs="0"/>
      <xs:element name="mountZiveServer" type="cctl:boolValue" minOccurs="0"/>
      <xs:element name="qvfsAdmin" type="cctl:boolValue" minOccurs="0"/>
      <xs:element name="qvfsAdminConnect" type="cctl:boolValue" minOccurs="0"/>
      <xs:element name="takeOwnership" type="cctl:boolValue" minOccurs="0"/>
      <xs:element name="globalSuperUser" minOccurs="0">
        <xs:complexType>
          <xs:attribute name="uid" type="xs:integer" use="required"/>
          <xs:attribute name="gid" type="xs:integer"/>
        </xs:complexType>
      </xs:element>
      <xs:element name="rootDir" type="cctl:stringValue" minOccurs="0"/>
    </xs:all>
  </xs:complexType>
</xs:schema>
)XSD";

// Taken here because the header declares the array without a bound, so sizeof would not compile in
// a file that sees only the header. The count covers the closing NUL, so the XML text itself is
// one byte shorter, which matters to a parser that takes an explicit length. The header's extern
// declarations give both constants external linkage, which const objects at namespace scope
// otherwise lack.
const size_t CctlXMLSchemaSize = sizeof CctlXMLSchema;
