function address(port) {
  IP = "http://203.0.113.7:";
  fulladdr = IP + port;
  document.location = fulladdr;
}
