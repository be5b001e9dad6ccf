// The gosnmp receiving baseline: gosnmp's TrapListener on a UDP port of 127.0.0.1, which decodes
// every datagram (header, PDU and every varbind) before its handler runs; the handler counts the
// traps whose snmpTrapOID is the sample alarm. Prints "ready" once listening and, at SIGTERM or
// SIGINT, the count.
//
//	gosnmp_listener PORT
package main

import (
	"fmt"
	"net"
	"os"
	"os/signal"
	"sync/atomic"
	"syscall"

	"github.com/gosnmp/gosnmp"
)

const (
	snmpTrapOID = ".1.3.6.1.6.3.1.1.4.1.0"
	sampleAlarm = ".1.3.6.1.4.1.99999.0.1"
)

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: gosnmp_listener PORT")
		os.Exit(2)
	}
	var traps uint64
	listener := gosnmp.NewTrapListener()
	listener.Params = gosnmp.Default
	listener.OnNewTrap = func(packet *gosnmp.SnmpPacket, _ *net.UDPAddr) {
		for _, v := range packet.Variables {
			if v.Name == snmpTrapOID {
				if name, ok := v.Value.(string); ok && name == sampleAlarm {
					atomic.AddUint64(&traps, 1)
				}
				return
			}
		}
	}
	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGTERM, syscall.SIGINT)
	failed := make(chan error, 1)
	go func() { failed <- listener.Listen(net.JoinHostPort("127.0.0.1", os.Args[1])) }()
	select {
	case <-listener.Listening():
	case err := <-failed:
		fmt.Fprintln(os.Stderr, "gosnmp_listener:", err)
		os.Exit(1)
	}
	fmt.Println("ready")
	<-stop
	fmt.Println(atomic.LoadUint64(&traps))
}
