// Document re-location file. IP number is written automatically.
// "port" is transferred to this file as a value in parenthesis 
// from each HTML page as:
// <a href="javascript:address('8080/newpage.htm')">New Page</a>
//
// The <head> section of each HTML page should contain:
// <script src="[path/]index.js" type="text/javascript"></script>
// where [path/] is the path of this file relative to the HTML file.
 
function address(port) {
  IP = "http://203.0.113.7:";
  fulladdr = IP + port;
  document.location = fulladdr;
}
