// A Go program, which makes its own system calls and never enters the C
// library's network functions: go_probe get URL, or go_probe lookup NAME.
// It prints what it got on standard output, or the error on standard error
// and exits with 1.
package main

import (
	"fmt"
	"net"
	"net/http"
	"os"
)

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: go_probe get URL | lookup NAME")
		os.Exit(2)
	}
	var err error
	switch os.Args[1] {
	case "get":
		var response *http.Response
		if response, err = http.Get(os.Args[2]); err == nil {
			fmt.Println(response.Status)
			response.Body.Close()
		}
	case "lookup":
		var addresses []string
		if addresses, err = net.LookupHost(os.Args[2]); err == nil {
			fmt.Println(addresses)
		}
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
